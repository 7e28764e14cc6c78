#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole kestrove cycle from the shell, with the kestrove command: a user, a master key, a
# record encrypted and decrypted, a second user let in, a password changed and checked.
#
# A DEMONSTRATION ONLY: real passwords and sealed keys do not belong on a command line. Every
# argument is readable by any local user in /proc/<pid>/cmdline until kestrove has parsed it,
# and passes through the shell's history and any audit log of the commands run. A program that
# holds secrets calls the library (see ../c, ../cpp, ../python) or drives kestrove-batch, which
# reads them on its standard input (see ../batch), instead.
#
# Run:  ./cycle.sh      (uses the kestrove on PATH, or the one $KESTROVE names)
set -euo pipefail
k=${KESTROVE:-kestrove}

# A failure is one line "Error: <message>" with exit status 0: check every output.
run() {
  local out
  out=$("$k" "$@")
  if [[ $out == "Error: "* ]]; then
    echo "kestrove $2 failed: ${out#Error: }" >&2
    exit 1
  fi
  printf '%s\n' "$out"
}

# Alice: sealed key, public key, salt and password hash, one per line.
alice=$(run -mode newUser -uPass 'alice secret')
{ read -r a_pri; read -r a_pub; read -r a_salt; read -r a_hash; } <<<"$alice"
# The master key, wrapped for Alice.
master=$(run -mode setup -uPub "$a_pub")
{ read -r a_umpri; read -r m_pub; } <<<"$master"
ct=$(run -mode encrypt -mPub "$m_pub" -data 'the launch code is 0000')
plain=$(run -mode decrypt -uPass 'alice secret' -uSalt "$a_salt" -uPri "$a_pri" -uPub "$a_pub" \
  -umPri "$a_umpri" -mPub "$m_pub" -data "$ct")
echo "Alice decrypts: $plain"

# Bob, authorised by Alice, decrypts with his own wrapped copy.
bob=$(run -mode newUser -uPass 'bob secret')
{ read -r b_pri; read -r b_pub; read -r b_salt; read -r _; } <<<"$bob"
b_umpri=$(run -mode authorise -uPass 'alice secret' -uSalt "$a_salt" -uPri "$a_pri" \
  -uPub "$a_pub" -umPri "$a_umpri" -mPub "$m_pub" -nPub "$b_pub")
plain=$(run -mode decrypt -uPass 'bob secret' -uSalt "$b_salt" -uPri "$b_pri" -uPub "$b_pub" \
  -umPri "$b_umpri" -mPub "$m_pub" -data "$ct")
echo "Bob decrypts: $plain"

# Alice changes her password: new salt, sealed key and hash; her umPri stays valid.
changed=$(run -mode changePass -uPass 'alice secret' -nPass 'alice new secret' \
  -uSalt "$a_salt" -uPri "$a_pri" -uPub "$a_pub")
{ read -r a_salt; read -r a_pri; read -r a_hash; } <<<"$changed"
plain=$(run -mode decrypt -uPass 'alice new secret' -uSalt "$a_salt" -uPri "$a_pri" \
  -uPub "$a_pub" -umPri "$a_umpri" -mPub "$m_pub" -data "$ct")
echo "Alice decrypts with her new password: $plain"
new_ok=$(run -mode checkPass -uPass 'alice new secret' -pHash "$a_hash")
old_ok=$(run -mode checkPass -uPass 'alice secret' -pHash "$a_hash")
echo "checkPass: new password $new_ok, old password $old_ok"
# The old password no longer opens the seal: the command prints an error line, with status 0.
refused=$("$k" -mode decrypt -uPass 'alice secret' -uSalt "$a_salt" -uPri "$a_pri" \
  -uPub "$a_pub" -umPri "$a_umpri" -mPub "$m_pub" -data "$ct")
echo "decrypt with the old password: $refused"
[[ $new_ok == true && $old_ok == false && $refused == "Error: decryption error" ]]
