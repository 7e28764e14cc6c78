#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A team's encrypted store on SQLite: members, items, and removing a member by rotating the
master key, with the items' plaintexts never passing through this program during a rotation.

    team_store.py [--db FILE] create NAME              the store, NAME its first member
    team_store.py [--db FILE] add-member NAME --by M   M (a member) lets NAME in
    team_store.py [--db FILE] list
    team_store.py [--db FILE] put ITEM < data          anyone may write: only mPub is needed
    team_store.py [--db FILE] get ITEM --as M > data
    team_store.py [--db FILE] remove-member NAME --by M [--batch N] [--rekey]
    team_store.py [--db FILE] verify [--as M]

A member's password comes from the environment variable TEAM_STORE_PASSWORD_<NAME> (the name in
capitals, other characters than letters and digits as _), or from a prompt when there is a
terminal; never from the command line, where other users of the machine could read it.

Items are kestrove envelopes under the master public key (docs/envelopes.md): a fresh data key
per item encrypts its body with AES-256-GCM and only the data key is wrapped with mPub, so that
reading costs one private-key operation whatever the size, and a rotation rewraps the data key
alone. Each envelope is bound to its item's name (its context), so that one item's envelope
stored under another's name does not open. Nothing here authenticates who wrote an item (mPub
is public).

Every item and every member's wrap is tagged with the key ID of the master key it is under
(docs/key-ids.md): `list` shows members and items per master key ID, and `verify` counts the
items still under a retired master key without any password. A key ID is a hint: it tells
where to look, and opening confirms it.

Removing a member is a rotation job, resumable and idempotent, journalled in the database:
  1. a new master key (Unlocked.rotate), wrapped for every remaining member, recorded in one
     transaction with the journal; a run killed before that commit left nothing behind;
  2. every item's data key rewrapped (Unlocked.envelope_rewrap: the body is not touched) into
     a staging column, in batches, each batch one transaction, while the old envelopes stay
     valid; a run killed here starts again where it stopped. A rewrap keeps each item's data
     key, which the removed member could have unwrapped with the old master key: with
     --rekey, every body is sealed again under a new data key (Unlocked.envelope_rekey)
     instead, at the cost of decrypting and encrypting each body;
  3. one transaction switches mPub, every remaining member's umPri and every item, removes the
     member (kept in former_members, for the check below) and closes the journal;
  4. verification: every remaining member whose password is at hand opens every item, and the
     removed member's old credentials open none.
Run it again after any interruption: it finishes the journalled rotation.

Needs the kestrove Python package and libkestrove.so.0 (Debian's python3-kestrove, or
PYTHONPATH=<source>/python and KESTROVE_LIBRARY=<the library>).
"""

import argparse
import getpass
import os
import re
import sqlite3
import sys
from typing import Dict, List, Optional, Tuple

import kestrove

ENVELOPE_OVERHEAD = 502  # an envelope's size beyond its body

SCHEMA = """
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS members (
  name TEXT PRIMARY KEY, salt BLOB NOT NULL, sealed BLOB NOT NULL, public BLOB NOT NULL,
  hash TEXT NOT NULL, wrapped BLOB NOT NULL,
  master_id TEXT NOT NULL,          -- the key ID of the master key `wrapped` holds
  new_wrapped BLOB                  -- the new master key for this member, during a rotation
);
CREATE TABLE IF NOT EXISTS items (
  name TEXT PRIMARY KEY, ct BLOB NOT NULL,  -- an envelope, its context the item's name
  master_id TEXT NOT NULL,          -- the key ID the envelope names
  new_ct BLOB                       -- staged under the new master key, during a rotation
);
CREATE TABLE IF NOT EXISTS rotation (  -- the journal: one row while a rotation is under way
  id INTEGER PRIMARY KEY CHECK (id = 1), removed TEXT NOT NULL, master_public BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS former_members (
  name TEXT, salt BLOB, sealed BLOB, public BLOB, wrapped BLOB, master_public BLOB
);
"""


class Refused(Exception):
    """A request this store turns down, with the line to print."""


def password(name: str) -> bytes:
    var = "TEAM_STORE_PASSWORD_" + re.sub(r"[^A-Z0-9]", "_", name.upper())
    value = os.environ.get(var)
    if value is None and sys.stdin.isatty():
        value = getpass.getpass("password of %s: " % name)
    if value is None:
        raise Refused("no password for %s: set %s or run on a terminal" % (name, var))
    return value.encode("utf-8")


def open_db(path: str, must_exist: bool = True) -> sqlite3.Connection:
    if must_exist and not os.path.exists(path):
        raise Refused("no store at %s: run create first" % path)
    db = sqlite3.connect(path, isolation_level=None)  # transactions are explicit below
    db.execute("PRAGMA journal_mode=WAL")
    db.executescript(SCHEMA)
    return db


def master_public(db: sqlite3.Connection) -> bytes:
    row = db.execute("SELECT value FROM meta WHERE key = 'mPub'").fetchone()
    if row is None:
        raise Refused("the store has no master key: run create first")
    return bytes(row[0])


def credentials(db: sqlite3.Connection, name: str, wrapped_column: str = "wrapped",
                master: Optional[bytes] = None) -> kestrove.Credentials:
    row = db.execute("SELECT salt, sealed, public, %s FROM members WHERE name = ?"
                     % wrapped_column, (name,)).fetchone()
    if row is None:
        raise Refused("%s is not a member" % name)
    return kestrove.Credentials(bytes(row[0]), bytes(row[1]), bytes(row[2]), bytes(row[3]),
                                master if master is not None else master_public(db))


def unlock(db: sqlite3.Connection, name: str, wrapped_column: str = "wrapped",
           master: Optional[bytes] = None) -> kestrove.Unlocked:
    try:
        return kestrove.unlock(password(name), credentials(db, name, wrapped_column, master))
    except kestrove.WrongPassword:
        raise Refused("wrong password for %s" % name) from None


def journal(db: sqlite3.Connection) -> Optional[Tuple[str, bytes]]:
    """The rotation under way: the member it removes and the new mPub; None when there is none."""
    row = db.execute("SELECT removed, master_public FROM rotation").fetchone()
    return None if row is None else (str(row[0]), bytes(row[1]))


def no_rotation(db: sqlite3.Connection) -> None:
    row = journal(db)
    if row is not None:
        raise Refused("a rotation removing %s is under way: run remove-member %s again to "
                      "finish it" % (row[0], row[0]))


def add_row(db: sqlite3.Connection, name: str, user: kestrove.NewUserResult,
            wrapped: bytes, master_id: str) -> None:
    db.execute("INSERT INTO members (name, salt, sealed, public, hash, wrapped, master_id) "
               "VALUES (?, ?, ?, ?, ?, ?, ?)",
               (name, user.salt, user.sealed, user.public, user.hash, wrapped, master_id))


# --- commands ----------------------------------------------------------------------------------

def create(db: sqlite3.Connection, name: str) -> None:
    if db.execute("SELECT 1 FROM meta WHERE key = 'mPub'").fetchone():
        raise Refused("the store already exists")
    user = kestrove.new_user(password(name))
    master = kestrove.setup(user.public)
    db.execute("BEGIN IMMEDIATE")
    db.execute("INSERT INTO meta VALUES ('mPub', ?)", (master.master_public,))
    add_row(db, name, user, master.wrapped, kestrove.key_id(master.master_public))
    db.execute("COMMIT")
    print("created the store with member %s" % name)


def add_member(db: sqlite3.Connection, name: str, by: str) -> None:
    no_rotation(db)
    if db.execute("SELECT 1 FROM members WHERE name = ?", (name,)).fetchone():
        raise Refused("%s is already a member" % name)
    with unlock(db, by) as key:
        user = kestrove.new_user(password(name))
        wrapped = key.authorise(user.public)
    db.execute("BEGIN IMMEDIATE")
    add_row(db, name, user, wrapped, kestrove.key_id(master_public(db)))
    db.execute("COMMIT")
    print("%s added by %s" % (name, by))


def list_store(db: sqlite3.Connection) -> None:
    """Members and items by the key ID of the master key they are under: the current one
    first, then any other (a retired key, or a tag nothing confirms)."""
    current = kestrove.key_id(master_public(db))
    ids = [current] + sorted({str(i) for (i,) in db.execute(
        "SELECT master_id FROM members UNION SELECT master_id FROM items")} - {current})
    for master_id in ids:
        print("master %s%s" % (master_id, " (current)" if master_id == current else ""))
        for (name,) in db.execute("SELECT name FROM members WHERE master_id = ? ORDER BY name",
                                  (master_id,)):
            print("  member %s" % name)
        for name, size in db.execute("SELECT name, length(ct) FROM items WHERE master_id = ? "
                                     "ORDER BY name", (master_id,)):
            print("  item %s (%d bytes)" % (name, size - ENVELOPE_OVERHEAD))
    row = journal(db)
    if row is not None:
        left = db.execute("SELECT count(*) FROM items WHERE new_ct IS NULL").fetchone()[0]
        print("rotation removing %s under way, %d items left" % (row[0], left))


def put(db: sqlite3.Connection, item: str, data: bytes) -> None:
    no_rotation(db)
    mpub = master_public(db)
    ct = kestrove.envelope_encrypt(mpub, data, context=item)
    db.execute("INSERT OR REPLACE INTO items (name, ct, master_id) VALUES (?, ?, ?)",
               (item, ct, kestrove.envelope_key_id(ct)))


def get(db: sqlite3.Connection, item: str, member: str) -> bytes:
    row = db.execute("SELECT ct FROM items WHERE name = ?", (item,)).fetchone()
    if row is None:
        raise Refused("no item %s" % item)
    ct = bytes(row[0])
    with unlock(db, member) as key:
        return key.envelope_decrypt(ct, context=item)


def rewrap_item(key: kestrove.Unlocked, new_public: bytes, ct: bytes) -> bytes:
    """The item's data key moved to new_public; the body is not touched. The data key is
    checked against the envelope's commitment, so a rewrap that succeeds proves the key opens
    this envelope's data key."""
    return key.envelope_rewrap(new_public, ct)


def remove_member(db: sqlite3.Connection, removed: str, by: str, batch: int,
                  rekey: bool = False) -> None:
    if removed == by:
        raise Refused("a member cannot remove themselves: ask another member")
    row = journal(db)
    if row is not None and row[0] != removed:
        no_rotation(db)
    old = unlock(db, by)
    if row is None:
        # Step 1: the new master key, for every remaining member, journalled in one transaction.
        if not db.execute("SELECT 1 FROM members WHERE name = ?", (removed,)).fetchone():
            raise Refused("%s is not a member" % removed)
        made = old.rotate(credentials(db, by).public)
        new = made.handle
        others = db.execute("SELECT name, public FROM members WHERE name NOT IN (?, ?)",
                            (removed, by)).fetchall()
        wrapped = {name: new.authorise(bytes(public)) for name, public in others}
        db.execute("BEGIN IMMEDIATE")
        db.execute("INSERT INTO rotation VALUES (1, ?, ?)", (removed, made.master_public))
        db.execute("UPDATE members SET new_wrapped = ? WHERE name = ?", (made.wrapped, by))
        for name, w in wrapped.items():
            db.execute("UPDATE members SET new_wrapped = ? WHERE name = ?", (w, name))
        db.execute("COMMIT")
        new_public = made.master_public
        print("rotation: new master key made for %d members" % (len(others) + 1),
              file=sys.stderr, flush=True)
    else:
        new_public = row[1]
        new = unlock(db, by, wrapped_column="new_wrapped", master=new_public)
        print("rotation: resuming", file=sys.stderr, flush=True)

    # Step 2: the items, in batches, each batch one transaction; the old ciphertexts stay.
    total = db.execute("SELECT count(*) FROM items").fetchone()[0]
    while True:
        rows = db.execute("SELECT name, ct FROM items WHERE new_ct IS NULL LIMIT ?",
                          (batch,)).fetchall()
        if not rows:
            break
        if rekey:
            staged = [(old.envelope_rekey(new_public, bytes(ct), context=name), name)
                      for name, ct in rows]
        else:
            staged = [(rewrap_item(old, new_public, bytes(ct)), name) for name, ct in rows]
        db.execute("BEGIN IMMEDIATE")
        db.executemany("UPDATE items SET new_ct = ? WHERE name = ?", staged)
        db.execute("COMMIT")
        done = db.execute("SELECT count(*) FROM items WHERE new_ct IS NOT NULL").fetchone()[0]
        print("rotation: %d/%d items rewrapped" % (done, total), file=sys.stderr, flush=True)

    # Step 3: the switch, all at once.
    db.execute("BEGIN IMMEDIATE")
    if db.execute("SELECT count(*) FROM items WHERE new_ct IS NULL").fetchone()[0]:
        db.execute("ROLLBACK")
        raise Refused("items were added during the rotation: run remove-member again")
    old_public = master_public(db)
    db.execute("INSERT INTO former_members SELECT name, salt, sealed, public, wrapped, ? "
               "FROM members WHERE name = ?", (old_public, removed))
    db.execute("DELETE FROM members WHERE name = ?", (removed,))
    new_id = kestrove.key_id(new_public)
    db.execute("UPDATE members SET wrapped = new_wrapped, new_wrapped = NULL, master_id = ?",
               (new_id,))
    db.execute("UPDATE items SET ct = new_ct, new_ct = NULL, master_id = ?", (new_id,))
    db.execute("UPDATE meta SET value = ? WHERE key = 'mPub'", (new_public,))
    db.execute("DELETE FROM rotation")
    db.execute("COMMIT")
    old.close()
    new.close()
    print("removed %s; the master key is rotated" % removed)
    verify(db, None)


def verify(db: sqlite3.Connection, only: Optional[str]) -> None:
    """No item is under a retired master key (counted from the envelopes' key IDs, without any
    password); every member (or only one) opens every item; no former member's credentials
    open any. "Opens" is checked by rewrapping each envelope's data key to the current mPub
    inside kestrove, which checks it against the envelope's commitment, so that no plaintext
    comes out here either."""
    no_rotation(db)
    mpub = master_public(db)
    items = [(name, bytes(ct)) for name, ct in db.execute("SELECT name, ct FROM items")]
    current = kestrove.key_id(mpub)
    retired: Dict[str, int] = {}
    for _, ct in items:
        try:
            named = kestrove.envelope_key_id(ct)
        except kestrove.Error:
            named = "(not an envelope)"
        if named != current:
            retired[named] = retired.get(named, 0) + 1
    for named, count in sorted(retired.items()):
        print("verify: %d items under master %s, not the current %s" % (count, named, current))
    if retired:
        raise Refused("verification failed: %d items are not under the current master key"
                      % sum(retired.values()))
    names = [only] if only else [n for (n,) in db.execute("SELECT name FROM members")]
    failures: List[str] = []
    checked: Dict[str, str] = {}
    for name in names:
        try:
            key = unlock(db, name)
        except Refused as e:
            if only:
                raise
            checked[name] = "not checked (%s)" % e
            continue
        with key:
            bad = 0
            for _, ct in items:
                try:
                    rewrap_item(key, mpub, ct)
                except kestrove.BadCiphertext:
                    bad += 1
            if bad:
                failures.append("%s cannot open %d items" % (name, bad))
            checked[name] = "opens all %d items" % (len(items) - bad) if not bad else "FAILS"
    for row in db.execute("SELECT name, salt, sealed, public, wrapped, master_public "
                          "FROM former_members").fetchall():
        name = row[0]
        try:
            pw = password(name)
        except Refused:
            checked["former " + name] = "not checked (no password)"
            continue
        salt, sealed, public, wrapped = (bytes(v) for v in row[1:5])
        opened = 0
        # Their old credentials, with the old mPub (they open the old master key) and with the
        # new one: under either, no item opens.
        for mpub_tried in (bytes(row[5]), mpub):
            try:
                key = kestrove.unlock(pw, kestrove.Credentials(salt, sealed, public, wrapped,
                                                               mpub_tried))
            except (kestrove.MismatchedCredentials, kestrove.WrongPassword):
                continue
            with key:
                for _, ct in items:
                    try:
                        rewrap_item(key, mpub, ct)
                        opened += 1
                    except (kestrove.BadCiphertext, kestrove.MismatchedCredentials):
                        pass
        if opened:
            failures.append("former member %s opens %d items" % (name, opened))
        checked["former " + name] = "opens none of %d items" % len(items) if not opened \
            else "FAILS"
    for name, result in sorted(checked.items()):
        print("verify: %s %s" % (name, result))
    if failures:
        raise Refused("verification failed: " + "; ".join(failures))
    print("verify: ok")


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--db", default="team.db")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("create").add_argument("name")
    p = sub.add_parser("add-member")
    p.add_argument("name")
    p.add_argument("--by", required=True)
    sub.add_parser("list")
    sub.add_parser("put").add_argument("item")
    p = sub.add_parser("get")
    p.add_argument("item")
    p.add_argument("--as", dest="member", required=True)
    p = sub.add_parser("remove-member")
    p.add_argument("name")
    p.add_argument("--by", required=True)
    p.add_argument("--batch", type=int, default=25, help="items per transaction")
    p.add_argument("--rekey", action="store_true",
                   help="seal every item again under a new data key, not only rewrap it")
    sub.add_parser("verify").add_argument("--as", dest="member")
    args = parser.parse_args(argv)
    try:
        db = open_db(args.db, must_exist=args.command != "create")
        if args.command == "create":
            create(db, args.name)
        elif args.command == "add-member":
            add_member(db, args.name, args.by)
        elif args.command == "list":
            list_store(db)
        elif args.command == "put":
            put(db, args.item, sys.stdin.buffer.read())
        elif args.command == "get":
            sys.stdout.buffer.write(get(db, args.item, args.member))
        elif args.command == "remove-member":
            remove_member(db, args.name, args.by, max(1, args.batch), args.rekey)
        elif args.command == "verify":
            verify(db, args.member)
    except Refused as e:
        print("team_store: %s" % e, file=sys.stderr)
        return 1
    except kestrove.Error as e:
        print("team_store: %s (%s)" % (e, e.reason), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
