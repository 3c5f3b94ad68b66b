# Project-wide compile flags: warnings everywhere, sanitizers and fuzzing by option.
add_compile_options(-Wall -Wextra)
if(PEXALDO_WERROR)
  add_compile_options(-Werror)
endif()

if(PEXALDO_SANITIZE OR PEXALDO_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(PEXALDO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz preset needs clang (libFuzzer)")
  endif()
  # Instrument everything for coverage; only the fuzz executables link the libFuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
