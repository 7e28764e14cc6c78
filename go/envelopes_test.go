// SPDX-License-Identifier: Apache-2.0

package kestrove_test

import (
	"bytes"
	"encoding/hex"
	"path/filepath"
	"testing"

	"kestrove.dev/kestrove"
)

// reasonSentinel is the sentinel of a fixture's error=<reason>.
var reasonSentinel = map[string]error{"bad_ciphertext": kestrove.ErrBadCiphertext,
	"invalid_input": kestrove.ErrInvalidInput}

// The key IDs of tests/fixtures/key_id_kat.txt, computed with hashlib.
func TestKeyIDVectors(t *testing.T) {
	recs, err := records(filepath.Join(fixturesDir(), "key_id_kat.txt"))
	if err != nil {
		t.Fatal(err)
	}
	for _, r := range recs {
		key, err := kestrove.FromBase64URL(r["key"])
		if err != nil {
			t.Fatalf("%s: %v", r["name"], err)
		}
		id, err := kestrove.KeyID(key)
		if want := r["error"]; want != "" {
			wantError(t, r["name"], err, reasonSentinel[want], "")
			continue
		}
		if err != nil || id != r["id"] {
			t.Errorf("%s: KeyID = %q, %v; want %q", r["name"], id, err, r["id"])
		}
	}
}

// The envelopes of tests/fixtures/envelope_kat.txt, made with PyCryptodome, opened with the
// credentials they name: by a handle each, and by the whole chain once.
func TestEnvelopeVectors(t *testing.T) {
	recs, err := records(filepath.Join(fixturesDir(), "envelope_kat.txt"))
	if err != nil {
		t.Fatal(err)
	}
	password, err := hex.DecodeString(recs[0]["password"])
	if err != nil {
		t.Fatal(err)
	}
	creds, err := kestrove.FromCLI(recs[0])
	if err != nil {
		t.Fatal(err)
	}
	key, err := kestrove.Unlock(password, creds)
	if err != nil {
		t.Fatal(err)
	}
	defer key.Close()
	masterID, _ := kestrove.KeyID(creds.MasterPublic)
	opened := 0
	for _, r := range recs[1:] {
		envelope, err := kestrove.FromBase64URL(r["envelope"])
		if err != nil {
			t.Fatalf("%s: %v", r["name"], err)
		}
		context, _ := hex.DecodeString(r["context"])
		got, err := key.EnvelopeDecrypt(envelope, kestrove.EnvelopeContext(context))
		if want := r["error"]; want != "" {
			wantError(t, r["name"], err, reasonSentinel[want], "")
			continue
		}
		want, _ := hex.DecodeString(r["plaintext"])
		if err != nil || !bytes.Equal(got, want) {
			t.Errorf("%s: EnvelopeDecrypt = %d bytes, %v; want the record's %d", r["name"],
				len(got), err, len(want))
		}
		if id, err := kestrove.EnvelopeKeyID(envelope); r["name"] != "key_id_changed_still_opens" &&
			(err != nil || id != masterID) {
			t.Errorf("%s: EnvelopeKeyID = %q, %v; want %q", r["name"], id, err, masterID)
		}
		if opened == 0 {
			got, err := kestrove.EnvelopeDecrypt(password, creds, envelope,
				kestrove.EnvelopeContext(context))
			if err != nil || !bytes.Equal(got, want) {
				t.Errorf("%s: EnvelopeDecrypt with the password = %d bytes, %v", r["name"],
					len(got), err)
			}
		}
		opened++
	}
	if opened < 3 {
		t.Errorf("only %d envelopes opened", opened)
	}
}

// Envelopes made here, opened, and every mix-up refused with its reason.
func TestEnvelopeRoundTrip(t *testing.T) {
	k := fixture(t)
	mPub := k.credentials.MasterPublic
	key, err := kestrove.Unlock(k.password, k.credentials)
	if err != nil {
		t.Fatal(err)
	}
	defer key.Close()
	data := bytes.Repeat([]byte("a row longer than one RSA block "), 40)
	row := kestrove.EnvelopeContext([]byte("items/42"))
	envelope, err := kestrove.EnvelopeEncrypt(mPub, data, row)
	if err != nil || len(envelope) != len(data)+kestrove.EnvelopeOverhead {
		t.Fatalf("EnvelopeEncrypt: %d bytes, %v", len(envelope), err)
	}
	if got, err := key.EnvelopeDecrypt(envelope, row); err != nil || !bytes.Equal(got, data) {
		t.Errorf("EnvelopeDecrypt = %d bytes, %v", len(got), err)
	}
	if got, err := kestrove.EnvelopeDecrypt(k.password, k.credentials, envelope,
		row); err != nil || !bytes.Equal(got, data) {
		t.Errorf("EnvelopeDecrypt with the password = %d bytes, %v", len(got), err)
	}
	// No context, nil and empty alike.
	bare, err := kestrove.EnvelopeEncrypt(mPub, nil)
	if err != nil {
		t.Fatal(err)
	}
	if got, err := key.EnvelopeDecrypt(bare, kestrove.EnvelopeContext([]byte{})); err != nil ||
		len(got) != 0 {
		t.Errorf("an empty envelope = %x, %v", got, err)
	}
	if id, err := kestrove.EnvelopeKeyID(envelope); err != nil || id != mustKeyID(t, mPub) {
		t.Errorf("EnvelopeKeyID = %q, %v", id, err)
	}

	plain := k.cases[0].ciphertext
	closed, err := kestrove.Unlock(k.password, k.credentials)
	if err != nil {
		t.Fatal(err)
	}
	closed.Close()
	cases := []struct {
		name     string
		err      error
		sentinel error
		message  string
	}{
		{"flipped body", errOf(key.EnvelopeDecrypt(flipped(envelope, len(envelope)-40), row)),
			kestrove.ErrBadCiphertext, "decryption error"},
		{"cut", errOf(key.EnvelopeDecrypt(envelope[:len(envelope)-1], row)),
			kestrove.ErrBadCiphertext, "decryption error"},
		{"wrong context", errOf(key.EnvelopeDecrypt(envelope,
			kestrove.EnvelopeContext([]byte("items/43")))),
			kestrove.ErrBadCiphertext, "decryption error"},
		{"context left out", errOf(key.EnvelopeDecrypt(envelope)),
			kestrove.ErrBadCiphertext, "decryption error"},
		{"context where there was none", errOf(key.EnvelopeDecrypt(bare, row)),
			kestrove.ErrBadCiphertext, "decryption error"},
		{"not an envelope", errOf(kestrove.EnvelopeKeyID([]byte("kenv"))),
			kestrove.ErrBadCiphertext, "decryption error"},
		{"plain ciphertext opened", errOf(key.EnvelopeDecrypt(plain)),
			kestrove.ErrInvalidInput, ""},
		{"plain ciphertext opened with the password", errOf(kestrove.EnvelopeDecrypt(
			k.password, k.credentials, plain)), kestrove.ErrInvalidInput, ""},
		{"plain ciphertext's key ID", errOf(kestrove.EnvelopeKeyID(plain)),
			kestrove.ErrInvalidInput, ""},
		{"plain ciphertext rewrapped", errOf(key.EnvelopeRewrap(mPub, plain)),
			kestrove.ErrInvalidInput, ""},
		{"envelope given to Decrypt", errOf(key.Decrypt(envelope)),
			kestrove.ErrInvalidInput, ""},
		{"uPub as the master key", errOf(kestrove.EnvelopeEncrypt(k.credentials.Public, data)),
			kestrove.ErrInvalidInput, "mPub is 448 bytes, the size of a uPub"},
		{"context too large", errOf(kestrove.EnvelopeEncrypt(mPub, data,
			kestrove.EnvelopeContext(make([]byte, 65536)))),
			kestrove.ErrInvalidInput, "envelope context too large: 65536 bytes (at most 65535)"},
		{"closed handle", errOf(closed.EnvelopeDecrypt(envelope, row)),
			kestrove.ErrInvalidArgument, "no unlocked key"},
		{"closed handle rewraps", errOf(closed.EnvelopeRewrap(mPub, envelope)),
			kestrove.ErrInvalidArgument, "no unlocked key"},
		{"closed handle rekeys", errOf(closed.EnvelopeRekey(mPub, envelope, row)),
			kestrove.ErrInvalidArgument, "no unlocked key"},
		{"uPub as the key ID's key", errOf(kestrove.KeyID(k.credentials.Public[:100])),
			kestrove.ErrInvalidInput, "not a kestrove public key"},
	}
	for _, c := range cases {
		wantError(t, c.name, c.err, c.sentinel, c.message)
	}
}

func mustKeyID(t *testing.T, public []byte) string {
	t.Helper()
	id, err := kestrove.KeyID(public)
	if err != nil {
		t.Fatal(err)
	}
	return id
}

// A rotation's moves to a second master key: RewrapTo, EnvelopeRewrap and EnvelopeRekey.
func TestRewrapToAnotherKey(t *testing.T) {
	k := fixture(t)
	m := madeHere(t)
	old, err := kestrove.UnlockLimited(k.password, k.credentials, kestrove.Limits{MaxUses: 100})
	if err != nil {
		t.Fatal(err)
	}
	defer old.Close()
	target, err := kestrove.UnlockLimited([]byte(madePassword), m.credentials,
		kestrove.Limits{MaxUses: 5})
	if err != nil {
		t.Fatal(err)
	}
	defer target.Close()
	c := k.cases[0]

	moved, err := old.RewrapTo(target, c.ciphertext)
	if err != nil {
		t.Fatal(err)
	}
	if st, _ := target.Status(); st.UsesLeft != 5 {
		t.Errorf("RewrapTo spent a use of the target: %+v", st)
	}
	if got, err := target.Decrypt(moved); err != nil || !bytes.Equal(got, c.plaintext) {
		t.Errorf("the target's Decrypt = %x, %v", got, err)
	}
	_, err = old.Decrypt(moved)
	wantError(t, "the moved ciphertext under the old key", err, kestrove.ErrBadCiphertext, "")
	// To itself: a new ciphertext of the same data under the same key.
	same, err := old.RewrapTo(old, c.ciphertext)
	if err != nil || bytes.Equal(same, c.ciphertext) {
		t.Fatalf("RewrapTo itself: %v", err)
	}
	if got, err := old.Decrypt(same); err != nil || !bytes.Equal(got, c.plaintext) {
		t.Errorf("Decrypt after RewrapTo itself = %x, %v", got, err)
	}

	row := kestrove.EnvelopeContext([]byte("items/7"))
	data := []byte("the data of one row")
	envelope, err := kestrove.EnvelopeEncrypt(k.credentials.MasterPublic, data, row)
	if err != nil {
		t.Fatal(err)
	}
	rewrapped, err := old.EnvelopeRewrap(m.master.MasterPublic, envelope)
	if err != nil {
		t.Fatal(err)
	}
	rekeyed, err := old.EnvelopeRekey(m.master.MasterPublic, envelope, row)
	if err != nil {
		t.Fatal(err)
	}
	newID := mustKeyID(t, m.master.MasterPublic)
	for name, e := range map[string][]byte{"rewrapped": rewrapped, "rekeyed": rekeyed} {
		if got, err := target.EnvelopeDecrypt(e, row); err != nil || !bytes.Equal(got, data) {
			t.Errorf("%s: the target's EnvelopeDecrypt = %q, %v", name, got, err)
		}
		if id, err := kestrove.EnvelopeKeyID(e); err != nil || id != newID {
			t.Errorf("%s: EnvelopeKeyID = %q, %v; want %q", name, id, err, newID)
		}
		_, err := old.EnvelopeDecrypt(e, row)
		wantError(t, name+" under the old key", err, kestrove.ErrBadCiphertext, "")
	}
	// Rewrap keeps the body (after the wrapped data key) and the key; rekey replaces both.
	body := len(envelope) - len(data) - 16
	if !bytes.Equal(rewrapped[body:], envelope[body:]) || bytes.Equal(rekeyed[body:],
		envelope[body:]) {
		t.Error("EnvelopeRewrap changed the body, or EnvelopeRekey kept it")
	}
	_, err = old.EnvelopeRekey(m.master.MasterPublic, envelope)
	wantError(t, "rekey without the context", err, kestrove.ErrBadCiphertext, "decryption error")
	_, err = old.EnvelopeRewrap(k.credentials.Public, envelope)
	wantError(t, "rewrap to a uPub", err, kestrove.ErrInvalidInput,
		"mPub is 448 bytes, the size of a uPub")

	// A closed, missing or expired target is refused before anything is decrypted, and so is a
	// call on a closed handle.
	closed, err := kestrove.Unlock([]byte(madePassword), m.credentials)
	if err != nil {
		t.Fatal(err)
	}
	closed.Close()
	before, _ := old.Status()
	_, err = old.RewrapTo(closed, c.ciphertext)
	wantError(t, "closed target", err, kestrove.ErrInvalidArgument, "target: no unlocked key")
	_, err = old.RewrapTo(nil, c.ciphertext)
	wantError(t, "nil target", err, kestrove.ErrInvalidArgument, "target: no unlocked key")
	_, err = closed.RewrapTo(target, c.ciphertext)
	wantError(t, "closed handle", err, kestrove.ErrInvalidArgument, "no unlocked key")
	spent, err := kestrove.UnlockLimited(k.password, k.credentials, kestrove.Limits{MaxUses: 1})
	if err != nil {
		t.Fatal(err)
	}
	defer spent.Close()
	if _, err := spent.Decrypt(c.ciphertext); err != nil {
		t.Fatal(err)
	}
	_, err = old.RewrapTo(spent, c.ciphertext)
	wantError(t, "expired target", err, kestrove.ErrHandleExpired, "target: ")
	if after, _ := old.Status(); after.UsesLeft != before.UsesLeft {
		t.Errorf("a refused target spent a use: %d then %d", before.UsesLeft, after.UsesLeft)
	}
}
