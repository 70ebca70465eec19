#!/usr/bin/python3
"""A real SMTP server (aiosmtpd) on loopback speaking implicit TLS, for the
mail delivery tests. Run with Debian's /usr/bin/python3.

Prints "port <n>" once it listens, then serves until killed. Every command
line it receives, every AUTH outcome and every accepted message is appended
to the record file before the server answers, one per line: the kind
("command", "auth" or "mail"), the connection number, then the fields, each
in Base64, all separated by tabs:
  command  verb, argument as sent
  auth     login, "1" when accepted else "0"
  mail     sender, MAIL parameters joined by " ", recipients joined by
           "\n", message bytes, "1" when authenticated else "0"

  --cert/--key   server certificate and key (PEM files)
  --record       the record file
  --user/--password
                 offer AUTH and accept these credentials only; without them
                 AUTH is not offered
  --refuse TEXT  refuse every recipient whose address contains TEXT; the
                 empty address is always refused
"""

import argparse
import asyncio
import base64
import itertools
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult

RECORD = None
CONNECTIONS = itertools.count(1)


def record(kind, conn, *fields):
    def b64(field):
        if isinstance(field, str):
            field = field.encode("utf-8", "surrogateescape")
        return base64.b64encode(field).decode()

    with open(RECORD, "a", encoding="ascii") as f:
        f.write("\t".join([kind, str(conn)] + [b64(x) for x in fields]))
        f.write("\n")


class RecordingSMTP(SMTP):
    def connection_made(self, transport):
        self.conn_id = next(CONNECTIONS)
        super().connection_made(transport)


# Each received command is recorded with its argument exactly as sent.
def _recording(verb):
    original = getattr(SMTP, "smtp_" + verb)

    async def handler(self, arg):
        record("command", self.conn_id, verb, arg or "")
        return await original(self, arg)

    return handler


for _verb in ("EHLO", "HELO", "AUTH", "MAIL", "RCPT", "DATA", "RSET", "QUIT"):
    setattr(RecordingSMTP, "smtp_" + _verb, _recording(_verb))


class Handler:
    def __init__(self, refuse):
        self.refuse = refuse

    async def handle_RCPT(self, server, session, envelope, address, options):
        # The empty address "<>", as real servers do, and those asked for.
        if address in ("", "<>"):
            return "501 5.1.3 Bad recipient address syntax"
        if self.refuse and self.refuse in address:
            return "550 5.1.1 <%s>: recipient refused" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        record("mail", server.conn_id, envelope.mail_from,
               " ".join(envelope.mail_options), "\n".join(envelope.rcpt_tos),
               envelope.original_content,
               "1" if session.authenticated else "0")
        return "250 Message accepted"


def make_authenticator(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (auth_data.login == user.encode()
              and auth_data.password == password.encode())
        record("auth", server.conn_id, auth_data.login, "1" if ok else "0")
        # Not handled here: the server answers 235 or 535 itself.
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    return authenticate


async def main():
    global RECORD
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--refuse")
    args = parser.parse_args()
    RECORD = args.record

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    handler = Handler(args.refuse)
    options = dict(hostname="mail.test", enable_SMTPUTF8=True)
    if args.user is not None:
        # The whole connection is TLS; aiosmtpd only knows STARTTLS.
        options.update(authenticator=make_authenticator(args.user,
                                                        args.password),
                       auth_require_tls=False)

    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: RecordingSMTP(handler, loop=loop, **options),
        host="127.0.0.1", port=0, ssl=context)
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
