// The hardware ID (HID) a computer is known by at the gateway, and the machine identity it is
// derived from.
//
// The HID is the identity's hexadecimal digits (runs of one digit kept once, at most 80)
// followed by "00" and a CRC-32 of them in 8 upper-case hex digits, so the same machine always
// logs in under the same name. Pure functions apart from MachineIdentity's file reads;
// thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace px {

// Steps before the check value: spaces dropped; only hex digits kept (case kept), each only
// when the next character differs from it; at most 80 of them.
std::string HidDigits(std::string_view identityText);

// CRC-32 (polynomial 04C11DB7, MSB first, start FFFFFFFF, complemented) over the first n bytes
// of the UTF-16LE form of digits, n = digits.size(): the low half of the text only.
std::uint32_t HidCheck(std::string_view digits);

// HidDigits + "00" + HidCheck as 8 upper-case hex digits. An identity without hex digits gives
// the bare "0000000000", which every such machine shares: callers should refuse it.
std::string ComputeHID(std::string_view identityText);

// The machine's identity text: product_serial + board_serial + product_uuid from dmiDir when
// any of them is readable and holds a hex digit, else the content of machineIdFile. Empty when
// nothing is readable.
std::string MachineIdentity(const std::filesystem::path& dmiDir = "/sys/class/dmi/id",
                            const std::filesystem::path& machineIdFile = "/etc/machine-id");

}  // namespace px
