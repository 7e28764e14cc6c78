#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The whole kestrove cycle from Python, as a small service would run it: each user's stored
values kept as one JSON row with the command line's names (uPri uPub uSalt pHash umPri mPub),
read back as a kestrove.Credentials record, and every failure turned into an outcome by its
reason, never by its message.

Run:  python3 cycle.py [users.json]
(needs the Python package and libkestrove.so.0: Debian's python3-kestrove and libkestrove0, or
PYTHONPATH=<source>/python and KESTROVE_LIBRARY=<the library or its directory>)
"""

import json
import pathlib
import sys
import tempfile
from typing import Callable, Dict, List, Tuple

import kestrove

Rows = Dict[str, Dict[str, str]]


def outcome(call: Callable[[], str]) -> Tuple[int, str]:
    """Runs one request; an HTTP-like status and a body, chosen by the failure's reason."""
    try:
        return 200, call()
    except kestrove.WrongPassword:
        return 401, "wrong password"
    except kestrove.CostTooHigh:
        return 503, "stored hash too costly to check"
    except kestrove.BadCiphertext:
        return 422, "record corrupt"
    except (kestrove.MismatchedCredentials, kestrove.InvalidInput) as e:
        return 500, "stored values broken (%s)" % e.reason  # for the operators, not the user
    except kestrove.Error as e:
        return 500, e.reason


def login(rows: Rows, name: str, password: str) -> str:
    # A stored hash names its own cost: refuse one above what this service allows.
    if not kestrove.check_pass(password, rows[name]["pHash"], max_cost=12):
        raise kestrove.WrongPassword("incorrect password")
    return "welcome, " + name


def read(rows: Rows, name: str, password: str, ciphertext: bytes) -> str:
    creds = kestrove.Credentials.from_cli(rows[name])  # pHash is ignored
    return kestrove.decrypt(password, creds, ciphertext).decode("utf-8")


def main() -> int:
    path = pathlib.Path(sys.argv[1] if len(sys.argv) > 1
                        else tempfile.mkdtemp(prefix="kestrove-") + "/users.json")
    rows: Rows = {}

    # Alice: her credentials and the master key, one row, stored as JSON.
    alice = kestrove.new_user("alice secret")
    master = kestrove.setup(alice.public)
    rows["alice"] = {**alice.to_cli(), **master.to_cli()}
    path.write_text(json.dumps(rows, indent=1), encoding="utf-8")
    rows = json.loads(path.read_text(encoding="utf-8"))
    print("stored", path, "with", sorted(rows["alice"]))

    # Anyone with mPub encrypts a record (up to 326 bytes; see ../envelope for longer ones).
    ciphertext = kestrove.encrypt(kestrove.from_base64url(rows["alice"]["mPub"]),
                                  "the launch code is 0000")

    # Bob: his own credentials; Alice wraps the master key for his public key.
    bob = kestrove.new_user("bob secret")
    alice_creds = kestrove.Credentials.from_cli(rows["alice"])
    rows["bob"] = {**bob.to_cli(),
                   "umPri": kestrove.to_base64url(kestrove.authorise("alice secret", alice_creds,
                                                                     bob.public)),
                   "mPub": rows["alice"]["mPub"]}

    # Alice changes her password: the new uSalt, uPri and pHash replace hers in the row.
    rows["alice"].update(kestrove.change_pass("alice secret", "alice new secret",
                                              alice_creds).to_cli())
    path.write_text(json.dumps(rows, indent=1), encoding="utf-8")

    # Requests, and what each gives.
    tampered = ciphertext[:-1] + bytes([ciphertext[-1] ^ 1])
    crossed = {**rows["alice"], "umPri": rows["bob"]["umPri"]}  # Bob's copy in Alice's row
    costly = {**rows["alice"], "pHash": "$2a$31$" + rows["alice"]["pHash"][7:]}
    requests: List[Tuple[str, Callable[[], str], int]] = [
        ("alice logs in", lambda: login(rows, "alice", "alice new secret"), 200),
        ("alice reads", lambda: read(rows, "alice", "alice new secret", ciphertext), 200),
        ("bob reads", lambda: read(rows, "bob", "bob secret", ciphertext), 200),
        ("old password", lambda: read(rows, "alice", "alice secret", ciphertext), 401),
        ("wrong login", lambda: login(rows, "bob", "guess"), 401),
        ("corrupt record", lambda: read(rows, "bob", "bob secret", tampered), 422),
        ("crossed row", lambda: read({"x": crossed}, "x", "alice new secret", ciphertext), 500),
        ("row without mPub", lambda: read({"x": {k: v for k, v in rows["bob"].items()
                                                 if k != "mPub"}}, "x", "bob secret",
                                          ciphertext), 500),
        ("hash of cost 31", lambda: login({"x": costly}, "x", "alice new secret"), 503),
    ]
    failed = 0
    for what, call, expected in requests:
        status, body = outcome(call)
        print("%-18s %d %s" % (what, status, body))
        failed += status != expected

    # Many records for one user: unlock once, then each decryption is one RSA operation.
    with kestrove.unlock("bob secret", kestrove.Credentials.from_cli(rows["bob"])) as key:
        batch = [key.decrypt(ciphertext) for _ in range(5)]
    print("bob read %d records with one unlock" % len(batch))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
