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
    team_store.py [--db FILE] fingerprint              the current mPub's fingerprint
    team_store.py [--db FILE] pin FINGERPRINT          trust this mPub for put, here
(each with [--state FILE]: this machine's own record, see below)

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

The database is written by every member and every writer, the member about to be removed among
them, so nothing in it is trusted to name a master key. Each machine keeps its own record (the
state file, --state, by default ~/.team_store_state.json, written only by its user): the
fingerprint (SHA3-256) of the mPub it trusts for each store, and the rotation it started.
  - put encrypts only under an mPub whose fingerprint is pinned there, when one is: create and
    remove-member pin the new key on the operator's machine; a writer elsewhere pins the
    fingerprint the operator gives out ("fingerprint", then "pin") and refuses any other mPub
    until the operator announces the next one;
  - put writes in one transaction that checks again that no rotation is under way and that
    mPub is still the one it encrypted under, so that no write lands under a retired key.

Removing a member is a rotation job, resumable and idempotent, journalled in the database:
  1. a new master key (Unlocked.rotate), wrapped for every remaining member, recorded in one
     transaction with the journal, after the operator's state file has recorded the new key's
     fingerprint; a run killed before that commit left nothing behind;
  2. every item's data key rewrapped (Unlocked.envelope_rewrap: the body is not touched) to the
     new key into a staging column, in batches, each batch one transaction, while the old
     envelopes stay valid; a run killed here starts again where it stopped, and resumes only a
     journal whose new mPub has the fingerprint the state file holds (a journal planted by a
     member, naming his own key, is refused). A rewrap keeps each item's data key, which the
     removed member could have unwrapped with the old master key: with --rekey, every body is
     sealed again under a new data key (Unlocked.envelope_rekey) instead, at the cost of
     decrypting and encrypting each body;
  3. one transaction switches mPub, every remaining member's umPri and every item, removes the
     member (kept in former_members, for the check below) and closes the journal;
  4. verification: every remaining member whose password is at hand opens every item, and the
     removed member's old credentials open none.
Run it again after any interruption, on the same machine: it finishes the journalled rotation.

Needs the kestrove Python package and libkestrove.so.0 (Debian's python3-kestrove, or
PYTHONPATH=<source>/python and KESTROVE_LIBRARY=<the library>).
"""

import argparse
import getpass
import hashlib
import json
import os
import re
import sqlite3
import sys
from typing import Any, Callable, Dict, List, Optional, Tuple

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


def fingerprint(public: bytes) -> str:
    """The fingerprint of a master public key: SHA3-256 of its bytes, in hex."""
    return hashlib.sha3_256(public).hexdigest()


class State:
    """This machine's own record for one store (the state file, which only its user writes):
    the fingerprint of the mPub it trusts, and the rotation it started, if any."""

    def __init__(self, path: str, db_path: str) -> None:
        self.path = path
        self.key = os.path.realpath(db_path)

    def _all(self) -> Dict[str, Any]:
        try:
            with open(self.path, encoding="utf-8") as f:
                data = json.load(f)
        except FileNotFoundError:
            return {}
        except (OSError, ValueError) as e:
            raise Refused("cannot read the state file %s: %s" % (self.path, e)) from None
        return data if isinstance(data, dict) else {}

    def get(self) -> Dict[str, Any]:
        entry = self._all().get(self.key)
        return entry if isinstance(entry, dict) else {}

    def update(self, **values: Any) -> None:
        """Sets (or, for None, removes) values, written to a new file and renamed over the old,
        so that a crash leaves the old record or the new one."""
        data = self._all()
        stored = data.get(self.key)
        entry: Dict[str, Any] = stored if isinstance(stored, dict) else {}
        for name, value in values.items():
            if value is None:
                entry.pop(name, None)
            else:
                entry[name] = value
        data[self.key] = entry
        directory = os.path.dirname(os.path.abspath(self.path))
        os.makedirs(directory, exist_ok=True)
        temporary = self.path + ".new"
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=1, sort_keys=True)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, self.path)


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

def create(db: sqlite3.Connection, name: str, state: Optional[State] = None) -> None:
    if db.execute("SELECT 1 FROM meta WHERE key = 'mPub'").fetchone():
        raise Refused("the store already exists")
    user = kestrove.new_user(password(name))
    master = kestrove.setup(user.public)
    db.execute("BEGIN IMMEDIATE")
    db.execute("INSERT INTO meta VALUES ('mPub', ?)", (master.master_public,))
    add_row(db, name, user, master.wrapped, kestrove.key_id(master.master_public))
    db.execute("COMMIT")
    if state is not None:
        state.update(mpub=fingerprint(master.master_public), rotation=None)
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


def trusted_master_public(db: sqlite3.Connection, state: Optional[State]) -> bytes:
    """mPub, once checked against the fingerprint pinned in the state file, when there is one."""
    mpub = master_public(db)
    pinned = state.get().get("mpub") if state is not None else None
    if pinned is not None and fingerprint(mpub) != pinned:
        raise Refused("the store's mPub (%s) is not the one pinned here (%s): ask the operator "
                      "for the new master key's fingerprint and pin it"
                      % (fingerprint(mpub), pinned))
    return mpub


def put(db: sqlite3.Connection, item: str, data: bytes, state: Optional[State] = None,
        before_write: Optional[Callable[[], None]] = None) -> None:
    """Encrypts under mPub and writes in one transaction that checks again that no rotation is
    under way and that mPub is still the one encrypted under, so that a write begun before a
    removal never lands under the key it retired. before_write, for tests, runs between the
    encryption and the transaction."""
    for _ in range(3):
        no_rotation(db)
        mpub = trusted_master_public(db, state)
        ct = kestrove.envelope_encrypt(mpub, data, context=item)
        if before_write is not None:
            before_write()
        outer = db.in_transaction  # a caller's bulk transaction: it holds the lock already
        if not outer:
            db.execute("BEGIN IMMEDIATE")
        try:
            no_rotation(db)
            if master_public(db) == mpub:
                db.execute("INSERT OR REPLACE INTO items (name, ct, master_id) VALUES (?, ?, ?)",
                           (item, ct, kestrove.envelope_key_id(ct)))
                if not outer:
                    db.execute("COMMIT")
                return
        except BaseException:
            if not outer:
                db.execute("ROLLBACK")
            raise
        # The master key was rotated meanwhile: encrypt again, under the new one.
        if not outer:
            db.execute("ROLLBACK")
    raise Refused("the master key keeps changing: try again")


def get(db: sqlite3.Connection, item: str, member: str) -> bytes:
    row = db.execute("SELECT ct FROM items WHERE name = ?", (item,)).fetchone()
    if row is None:
        raise Refused("no item %s" % item)
    ct = bytes(row[0])
    with unlock(db, member) as key:
        return key.envelope_decrypt(ct, context=item)


def rewrap_item(key: kestrove.Unlocked, new_public: bytes, ct: bytes) -> bytes:
    """The item's data key moved to new_public, a master key this program vouches for (one it
    made, or the one the state file recorded); the body is not touched. The data key is
    checked against the envelope's commitment, so a rewrap that succeeds proves the key opens
    this envelope's data key."""
    return key.envelope_rewrap(new_public, ct)


def remove_member(db: sqlite3.Connection, removed: str, by: str, batch: int,
                  state: State, rekey: bool = False) -> None:
    if removed == by:
        raise Refused("a member cannot remove themselves: ask another member")
    row = journal(db)
    if row is not None and row[0] != removed:
        no_rotation(db)
    started = state.get().get("rotation")
    if row is not None:
        # The journal is in the database, which the member being removed can write: resume it
        # only when it names the key this machine recorded before writing it.
        if not isinstance(started, dict) or started.get("removed") != removed or \
                started.get("mpub") != fingerprint(row[1]):
            raise Refused("the rotation journal removing %s names a master key (%s) that this "
                          "machine did not record: not resuming it; the operator who started "
                          "the rotation finishes it, and a journal nobody started is planted"
                          % (row[0], fingerprint(row[1])))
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
        # Recorded here first: a journal this machine resumes must name this key.
        state.update(rotation={"removed": removed, "mpub": fingerprint(made.master_public)})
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
    state.update(mpub=fingerprint(new_public), rotation=None)
    old.close()
    new.close()
    print("removed %s; the master key is rotated" % removed)
    print("new master key: %s (writers pin it: team_store.py pin %s)"
          % (fingerprint(new_public), fingerprint(new_public)))
    verify(db, None, state)


def verify(db: sqlite3.Connection, only: Optional[str], state: Optional[State] = None) -> None:
    """No item is under a retired master key (told from the envelopes' key IDs, without any
    password, each such item named); every member (or only one) opens every item; no former
    member's credentials open any. "Opens" is checked by rewrapping each envelope's data key to
    the current mPub inside kestrove, which checks it against the envelope's commitment, so
    that no plaintext comes out here either. Every item that the current master key does not
    open (damaged, or naming the current key falsely) is named."""
    no_rotation(db)
    mpub = trusted_master_public(db, state)
    items = [(name, bytes(ct)) for name, ct in db.execute("SELECT name, ct FROM items")]
    current = kestrove.key_id(mpub)
    retired: Dict[str, int] = {}
    for item, ct in items:
        try:
            named = kestrove.envelope_key_id(ct)
        except kestrove.Error:
            named = "(not an envelope)"
        if named != current:
            retired[named] = retired.get(named, 0) + 1
            print("verify: item %s is under the retired master %s" % (item, named))
    for named, count in sorted(retired.items()):
        print("verify: %d items under master %s, not the current %s" % (count, named, current))
    if retired:
        raise Refused("verification failed: %d items are not under the current master key"
                      % sum(retired.values()))
    names = [only] if only else [n for (n,) in db.execute("SELECT name FROM members")]
    failures: List[str] = []
    checked: Dict[str, str] = {}
    unopened: Dict[str, None] = {}
    for name in names:
        try:
            key = unlock(db, name)
        except Refused as e:
            if only:
                raise
            checked[name] = "not checked (%s)" % e
            continue
        except kestrove.MismatchedCredentials:
            failures.append("%s's umPri does not hold the current master key" % name)
            checked[name] = "FAILS (umPri not under the current master key)"
            continue
        with key:
            bad = 0
            for item, ct in items:
                try:
                    rewrap_item(key, mpub, ct)
                except kestrove.BadCiphertext:
                    bad += 1
                    unopened[item] = None
            if bad:
                failures.append("%s cannot open %d items" % (name, bad))
            checked[name] = "opens all %d items" % (len(items) - bad) if not bad else "FAILS"
    for item in unopened:
        print("verify: item %s is not under the current master key" % item)
    if unopened:
        failures.append("%d items not under the current master key (written under a retired "
                        "key, or damaged): %s" % (len(unopened), ", ".join(unopened)))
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


DESCRIPTION = """\
A team's encrypted store on SQLite: members, items, and removing a member by rotating the
master key, with the items' plaintexts never passing through this program during a rotation.
Items are written with the master public key alone; reading one, adding a member or removing
one takes a member's password."""

EPILOG = """\
passwords:
  A member's password comes from the environment variable TEAM_STORE_PASSWORD_<NAME>: the
  member's name in capitals, every character other than a letter or a digit as _ (alice:
  TEAM_STORE_PASSWORD_ALICE; bob-2: TEAM_STORE_PASSWORD_BOB_2). Without it, it is asked for
  when there is a terminal. Never on the command line, where other users could read it.

  create NAME and add-member NAME read the new member's password this way; add-member,
  remove-member and get read the acting member's (--by, --as); verify reads those of every
  member and removed member, and reports one whose password is not at hand as not checked.

remove-member is a journalled rotation: run it again after any interruption to finish it.
See README.md beside this program."""


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=DESCRIPTION, epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--db", default="team.db", metavar="FILE",
                        help="the store's SQLite database (default: team.db)")
    parser.add_argument("--state", default=os.environ.get(
        "TEAM_STORE_STATE", os.path.join(os.path.expanduser("~"), ".team_store_state.json")),
        metavar="FILE", help="this machine's own record of the master key's fingerprint and "
        "of a rotation it started, which only the operator writes (default: TEAM_STORE_STATE, "
        "else ~/.team_store_state.json)")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    sub.add_parser("create", help="make the store, with NAME its first member"
                   ).add_argument("name")
    p = sub.add_parser("add-member", help="let NAME in; --by: a member who lets them in")
    p.add_argument("name")
    p.add_argument("--by", required=True, metavar="MEMBER")
    sub.add_parser("list", help="the members and the items, with no secret")
    sub.add_parser("put", help="store standard input as ITEM (no password needed)"
                   ).add_argument("item")
    p = sub.add_parser("get", help="write ITEM to standard output, decrypted by MEMBER")
    p.add_argument("item")
    p.add_argument("--as", dest="member", required=True, metavar="MEMBER")
    p = sub.add_parser("remove-member",
                       help="remove NAME by rotating the master key (resumable)")
    p.add_argument("name")
    p.add_argument("--by", required=True, metavar="MEMBER")
    p.add_argument("--batch", type=int, default=25, help="items per transaction (default: 25)")
    p.add_argument("--rekey", action="store_true",
                   help="seal every item again under a new data key, not only rewrap it")
    sub.add_parser("verify", help="check that the members open every item and removed "
                   "members none").add_argument("--as", dest="member", metavar="MEMBER",
                                                help="check this member only")
    sub.add_parser("fingerprint", help="print the current master key's fingerprint, for "
                   "writers to pin")
    sub.add_parser("pin", help="pin FINGERPRINT as the master key this machine's writers "
                   "accept").add_argument("fingerprint")
    args = parser.parse_args(argv)
    try:
        state = State(args.state, args.db)
        db = open_db(args.db, must_exist=args.command != "create")
        if args.command == "create":
            create(db, args.name, state)
        elif args.command == "fingerprint":
            print(fingerprint(master_public(db)))
        elif args.command == "pin":
            if not re.fullmatch(r"[0-9a-f]{64}", args.fingerprint):
                raise Refused("a fingerprint is 64 hexadecimal digits")
            state.update(mpub=args.fingerprint)
            print("pinned %s" % args.fingerprint)
        elif args.command == "add-member":
            add_member(db, args.name, args.by)
        elif args.command == "list":
            list_store(db)
        elif args.command == "put":
            put(db, args.item, sys.stdin.buffer.read(), state)
        elif args.command == "get":
            sys.stdout.buffer.write(get(db, args.item, args.member))
        elif args.command == "remove-member":
            remove_member(db, args.name, args.by, max(1, args.batch), state, args.rekey)
        elif args.command == "verify":
            verify(db, args.member, state)
    except Refused as e:
        print("team_store: %s" % e, file=sys.stderr)
        return 1
    except kestrove.Error as e:
        print("team_store: %s (%s)" % (e, e.reason), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
