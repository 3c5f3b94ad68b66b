#!/usr/bin/env python3
"""A static HTTPS file server for the updater tests.

Serves --root over TLS with --cert/--key on 127.0.0.1 and a free port, which it prints as the
first line of its output. With --stall-after N it sends only the first N bytes of any file bigger
than that and then holds the connection open without sending more.
"""
import argparse
import functools
import http.server
import ssl
import sys
import threading


class Handler(http.server.SimpleHTTPRequestHandler):
    stall_after = None

    def copyfile(self, source, outputfile):
        if self.stall_after is None:
            return super().copyfile(source, outputfile)
        outputfile.write(source.read(self.stall_after))
        outputfile.flush()
        threading.Event().wait(600)

    def log_message(self, format, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--stall-after", type=int)
    args = parser.parse_args()

    Handler.stall_after = args.stall_after
    handler = functools.partial(Handler, directory=args.root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
