#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs team_store.py through a team's life as a user would, and checks each answer: three
members, some 300 items, then a member removed by a rotation that is killed (SIGKILL) part way,
resumed by another member, and verified. The test suite runs it (tests/examples_test.cmake).

Run:  python3 exercise.py WORK_DIR
(with the kestrove package and library found as team_store.py says)
"""

import os
import pathlib
import signal
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import kestrove  # noqa: E402
import team_store  # noqa: E402  (for the bulk writes only; every other step runs the program)

ITEMS = 300


def run(*args: str, data: bytes = b"", ok: bool = True) -> "subprocess.CompletedProcess[bytes]":
    done = subprocess.run([sys.executable, str(HERE / "team_store.py"), "--db", DB, *args],
                          input=data, capture_output=True, env=ENV, timeout=600)
    if (done.returncode == 0) != ok:
        sys.exit("team_store.py %s: exit %d\n%s%s" % (" ".join(args), done.returncode,
                                                       done.stdout.decode(), done.stderr.decode()))
    return done


def expect(condition: bool, what: str) -> None:
    if not condition:
        sys.exit("failed: " + what)


work = pathlib.Path(sys.argv[1])
work.mkdir(parents=True, exist_ok=True)
DB = str(work / "team.db")
for leftover in work.glob("team.db*"):
    leftover.unlink()
STATE = str(work / "operator-state.json")  # the operator's own record, outside the store
if os.path.exists(STATE):
    os.unlink(STATE)
ENV = dict(os.environ, TEAM_STORE_PASSWORD_ALICE="alice's secret",
           TEAM_STORE_PASSWORD_BOB="bob's secret", TEAM_STORE_PASSWORD_CAROL="carol's secret",
           TEAM_STORE_STATE=STATE)
os.environ.update(ENV)

# The usage says what a newcomer needs: every command, and how passwords are passed.
usage = run("-h").stdout.decode()
for needed in ("create", "add-member", "list", "put", "get", "remove-member", "verify",
               "TEAM_STORE_PASSWORD_<NAME>", "TEAM_STORE_PASSWORD_BOB_2", "README.md"):
    expect(needed in usage, "-h names %s:\n%s" % (needed, usage))
expect("removing a member by rotating the\nmaster key" in usage, "-h has the whole description")

# The team.
run("create", "alice")
run("add-member", "bob", "--by", "alice")
run("add-member", "carol", "--by", "bob")
expect(b"alice is already a member" in run("add-member", "alice", "--by", "bob", ok=False).stderr,
       "a second alice is refused")
expect(b"wrong password for alice" in subprocess.run(
    [sys.executable, str(HERE / "team_store.py"), "--db", DB, "add-member", "dave", "--by",
     "alice"], capture_output=True,
    env=dict(ENV, TEAM_STORE_PASSWORD_ALICE="guess", TEAM_STORE_PASSWORD_DAVE="d")).stderr,
    "a wrong password is refused")

# Items: two through the program (one of 1 KiB), the rest written in bulk.
long_item = bytes(range(256)) * 4
run("put", "plan", data=b"the short plan")
run("put", "long", data=long_item)
db = team_store.open_db(DB)
db.execute("BEGIN")
for i in range(ITEMS - 2):
    team_store.put(db, "item-%03d" % i, b"value %d" % i)
db.execute("COMMIT")
db.close()
expect(run("get", "long", "--as", "carol").stdout == long_item, "carol reads the long item")
expect(run("get", "item-007", "--as", "bob").stdout == b"value 7", "bob reads an item")
listing = run("list").stdout.decode()
master_id = team_store.kestrove.key_id(team_store.master_public(team_store.open_db(DB)))
expect(("master %s (current)\n  member alice" % master_id) in listing and
       "  member bob" in listing and "  item long (1024 bytes)" in listing, "list: " + listing)

db = team_store.open_db(DB)
stale = bytes(db.execute("SELECT ct FROM items WHERE name = 'plan'").fetchone()[0])
db.close()

# Remove bob; kill the rotation after a few batches.
job = subprocess.Popen([sys.executable, str(HERE / "team_store.py"), "--db", DB,
                        "remove-member", "bob", "--by", "alice", "--batch", "10"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV)
assert job.stderr is not None
progress = 0
for line in job.stderr:
    if b"items rewrapped" in line:
        progress += 1
        if progress == 3:
            job.send_signal(signal.SIGKILL)
            break
job.wait()
expect(job.returncode == -signal.SIGKILL, "the rotation was killed (%s)" % job.returncode)
listing = run("list").stdout.decode()
expect("rotation removing bob under way" in listing, "the journal shows the rotation")
# Meanwhile every item still opens under the old key, for every member, bob included.
expect(run("get", "long", "--as", "bob").stdout == long_item, "items readable mid-rotation")
expect(b"rotation removing bob is under way" in
       run("put", "late", data=b"x", ok=False).stderr, "writes wait for the rotation")

# Carol finishes what alice started; the program verifies at the end.
finished = run("remove-member", "bob", "--by", "carol", "--batch", "50")
out = finished.stdout.decode()
expect("rotation: resuming" in finished.stderr.decode(), "the second run resumed")
expect("verify: alice opens all %d items" % ITEMS in out, out)
expect("verify: carol opens all %d items" % ITEMS in out, out)
expect("verify: former bob opens none of %d items" % ITEMS in out, out)
expect(out.rstrip().endswith("verify: ok"), out)

# After: bob is out, the others read everything, the rotation is idempotent and closed.
expect(b"bob is not a member" in run("get", "plan", "--as", "bob", ok=False).stderr,
       "bob is refused")
expect(run("get", "long", "--as", "alice").stdout == long_item, "alice reads after")
expect(run("get", "item-123", "--as", "carol").stdout == b"value 123", "carol reads after")
after = run("list").stdout.decode()
expect("rotation" not in after, "the journal is closed")
expect(master_id not in after and after.startswith("master ") and "(current)" in after,
       "every member and item under the new master key: " + after)
expect(run("verify").stdout.decode().rstrip().endswith("verify: ok"), "verify again")
# An envelope left under the retired master key is counted from its key ID alone, with no
# password at hand, and listed under that key.
db = team_store.open_db(DB)
db.execute("INSERT INTO items (name, ct, master_id) VALUES ('stale', ?, ?)", (stale, master_id))
db.close()
no_passwords = {k: v for k, v in os.environ.items() if not k.startswith("TEAM_STORE_PASSWORD_")}
done = subprocess.run([sys.executable, str(HERE / "team_store.py"), "--db", DB, "verify"],
                      capture_output=True, env=no_passwords, stdin=subprocess.DEVNULL, timeout=600)
expect(done.returncode == 1 and ("verify: 1 items under master %s" % master_id)
       in done.stdout.decode(), "verify counts the stale item: %r" % (done,))
expect(("master %s\n  item stale" % master_id) in run("list").stdout.decode(),
       "list shows the stale item under the retired key")
db = team_store.open_db(DB)
db.execute("DELETE FROM items WHERE name = 'stale'")
db.close()

run("put", "late", data=b"written under the new key")
expect(run("get", "late", "--as", "alice").stdout == b"written under the new key", "new writes")

# A writer elsewhere trusts only the mPub it pinned: another key in the store is refused.
elsewhere = str(work / "writer-state.json")
if os.path.exists(elsewhere):
    os.unlink(elsewhere)
run("--state", elsewhere, "pin", "00" * 32)
expect(b"is not the one pinned here" in
       run("--state", elsewhere, "put", "x", data=b"x", ok=False).stderr, "a pin is kept")
run("--state", elsewhere, "pin", run("fingerprint").stdout.decode().strip())
run("--state", elsewhere, "put", "pinned", data=b"under the pinned key")

# Carol, about to be removed, plants a rotation journal naming a master key of her own (made by
# rotate on her handle, wrapped for alice with authorise): alice's remove-member would move
# every item to carol's key if it resumed it. It refuses, and nothing moves.
db = team_store.open_db(DB)
with team_store.unlock(db, "carol") as carol_key:
    alice_public = team_store.credentials(db, "alice").public
    planted = carol_key.rotate(team_store.credentials(db, "carol").public)
    with planted.handle as carols_new:
        planted_wrapped = carols_new.authorise(alice_public)
db.execute("BEGIN IMMEDIATE")
db.execute("INSERT INTO rotation VALUES (1, 'carol', ?)", (planted.master_public,))
db.execute("UPDATE members SET new_wrapped = ? WHERE name = 'alice'", (planted_wrapped,))
db.execute("COMMIT")
before = db.execute("SELECT group_concat(hex(ct)) FROM items").fetchone()[0]
refused = run("remove-member", "carol", "--by", "alice", ok=False).stderr
expect(b"this machine did not record: not resuming it" in refused, refused.decode())
expect(db.execute("SELECT group_concat(hex(ct)) FROM items").fetchone()[0] == before and
       db.execute("SELECT count(*) FROM items WHERE new_ct IS NOT NULL").fetchone()[0] == 0,
       "the planted journal moved nothing")
# The operator clears the planted rows.
db.execute("BEGIN IMMEDIATE")
db.execute("DELETE FROM rotation")
db.execute("UPDATE members SET new_wrapped = NULL")
db.execute("COMMIT")

# A write begun before carol's removal (mPub read, data encrypted) is held until the removal has
# finished, then lands: under the new key, never under the one the removal retired.
old_public = team_store.master_public(db)
removal: list = []


def remove_carol_meanwhile() -> None:
    if not removal:
        removal.append(run("remove-member", "carol", "--by", "alice", "--batch", "100",
                           "--rekey"))


team_store.put(db, "racing", b"written across a removal",
               team_store.State(STATE, DB), before_write=remove_carol_meanwhile)
expect(bool(removal) and removal[0].stdout.decode().rstrip().endswith("verify: ok"),
       "the removal ran while the write was held")
expect(team_store.master_public(db) != old_public, "the key was rotated")
expect(run("get", "racing", "--as", "alice").stdout == b"written across a removal",
       "the held write landed under the new key")
# That removal sealed every body again under a new data key (--rekey).
expect(run("get", "long", "--as", "alice").stdout == long_item, "alice reads after a re-key")
out = run("verify").stdout.decode()
expect("verify: former carol opens none of %d items" % (ITEMS + 3) in out, out)

# An item under the retired key (written by a client that skipped these checks) is named.
stale = kestrove.envelope_encrypt(old_public, b"stale", context="stale")
db.execute("INSERT INTO items (name, ct, master_id) VALUES ('stale', ?, ?)",
           (stale, kestrove.key_id(old_public)))
failed = run("verify", ok=False)
expect("verify: item stale is under the retired master %s" % kestrove.key_id(old_public)
       in failed.stdout.decode(), failed.stdout.decode() + failed.stderr.decode())
db.execute("DELETE FROM items WHERE name = 'stale'")
db.close()
print("team store: a full cycle and an interrupted rotation, verified")
