#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole kestrove cycle from the shell through kestrove-batch, kept running as a coprocess:
# every password, sealed key and record goes through its standard input, none on a command line
# (printf is a shell builtin, so not even the requests are). A response with "error" stops the
# script with the message and the reason.
#
# Run:  ./session.sh   (uses the kestrove-batch on PATH, or the one $KESTROVE_BATCH names)
set -euo pipefail

coproc KB { "${KESTROVE_BATCH:-kestrove-batch}"; }
kb_pid=$KB_PID  # bash forgets KB_PID once the coprocess has ended

# ask <request>: sends one request line, reads its response into $REPLY.
ask() {
  printf '%s\n' "$1" >&"${KB[1]}"
  IFS= read -r REPLY <&"${KB[0]}"
  if [[ $REPLY == *'"error":'* ]]; then
    echo "kestrove-batch refused: $REPLY" >&2
    exit 1
  fi
}
# get <name>: a string value of the last response. Values are base64url or plain text here,
# with no quote or backslash (jq would do this for any JSON).
get() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" <<<"$REPLY"; }

ask '{"mode":"newUser","uPass":"alice secret"}'
a_pri=$(get uPri) a_pub=$(get uPub) a_salt=$(get uSalt) a_hash=$(get pHash)
ask "{\"mode\":\"checkPass\",\"uPass\":\"alice secret\",\"pHash\":\"$a_hash\"}"
echo "password matches: $REPLY"
ask "{\"mode\":\"setup\",\"uPub\":\"$a_pub\"}"
a_umpri=$(get umPri) m_pub=$(get mPub)
ask "{\"mode\":\"encrypt\",\"mPub\":\"$m_pub\",\"data\":\"the launch code is 0000\"}"
ct=$(get data)

# Unlock once, decrypt many.
creds="\"uPass\":\"alice secret\",\"uSalt\":\"$a_salt\",\"uPri\":\"$a_pri\",\"uPub\":\"$a_pub\""
creds="$creds,\"umPri\":\"$a_umpri\",\"mPub\":\"$m_pub\""
ask "{\"mode\":\"unlock\",$creds}"
handle=$(get handle)
for i in 1 2 3; do
  ask "{\"id\":$i,\"mode\":\"decrypt\",\"handle\":\"$handle\",\"data\":\"$ct\"}"
  echo "decrypted ($i): $(get data)"
done
ask "{\"mode\":\"release\",\"handle\":\"$handle\"}"

# The end of the input ends the process, which wipes what it held.
exec {KB[1]}>&-
wait "$kb_pid"
echo ok
