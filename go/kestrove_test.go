// SPDX-License-Identifier: Apache-2.0

package kestrove_test

import (
	"bytes"
	"errors"
	"fmt"
	"strings"
	"testing"

	"kestrove.dev/kestrove"
)

func TestKnownAnswersDecrypt(t *testing.T) {
	k := fixture(t)
	key, err := kestrove.Unlock(k.password, k.credentials)
	if err != nil {
		t.Fatal(err)
	}
	defer key.Close()
	for _, c := range k.cases {
		got, err := key.Decrypt(c.ciphertext)
		if err != nil || !bytes.Equal(got, c.plaintext) {
			t.Errorf("%s: Unlocked.Decrypt = %x, %v; want %x", c.name, got, err, c.plaintext)
		}
	}
	// The whole chain once: the same answer without a handle.
	c := k.cases[0]
	got, err := kestrove.Decrypt(k.password, k.credentials, c.ciphertext)
	if err != nil || !bytes.Equal(got, c.plaintext) {
		t.Errorf("Decrypt = %x, %v; want %x", got, err, c.plaintext)
	}
}

// wantError checks that err is an *Error of the reason, matching the reason's sentinel and no
// other, whose message starts with prefix.
func wantError(t *testing.T, what string, err error, sentinel error, prefix string) {
	t.Helper()
	var e *kestrove.Error
	if !errors.As(err, &e) {
		t.Errorf("%s: error %v (%T) is not a *kestrove.Error", what, err, err)
		return
	}
	if !errors.Is(err, sentinel) {
		t.Errorf("%s: %q has reason %v, want %v", what, e.Message, e.Reason, sentinel)
	}
	for _, other := range []error{kestrove.ErrInternal, kestrove.ErrInvalidInput,
		kestrove.ErrWrongPassword, kestrove.ErrMismatchedCredentials, kestrove.ErrBadCiphertext,
		kestrove.ErrCostTooHigh, kestrove.ErrNoMemory, kestrove.ErrInvalidArgument,
		kestrove.ErrHandleExpired, kestrove.ErrUnsafeHost} {
		if other != sentinel && errors.Is(err, other) {
			t.Errorf("%s: also matches %v", what, other)
		}
	}
	if !strings.HasPrefix(e.Message, prefix) || e.Error() != e.Message {
		t.Errorf("%s: message %q, want it to start with %q", what, e.Message, prefix)
	}
	if e.Reason.String() != strings.TrimPrefix(sentinel.Error(), "kestrove: ") {
		t.Errorf("%s: reason named %q for %v", what, e.Reason.String(), sentinel)
	}
}

// errOf is a call's error, its result dropped.
func errOf[T any](_ T, err error) error { return err }

func flipped(b []byte, i int) []byte {
	out := append([]byte(nil), b...)
	out[i] ^= 1
	return out
}

// Every wrong value gives its reason's error with the command line's or the shape check's
// message, never a panic or a crash.
func TestBadInput(t *testing.T) {
	k := fixture(t)
	cr := k.credentials
	ct := k.cases[0].ciphertext
	with := func(change func(*kestrove.Credentials)) kestrove.Credentials {
		c := cr
		change(&c)
		return c
	}
	key, err := kestrove.Unlock(k.password, cr)
	if err != nil {
		t.Fatal(err)
	}
	defer key.Close()
	cases := []struct {
		name     string
		err      error
		sentinel error
		message  string
	}{
		{"wrong password", errOf(kestrove.Decrypt([]byte("wrong"), cr, ct)),
			kestrove.ErrWrongPassword, "decryption error"},
		{"empty password", errOf(kestrove.Unlock(nil, cr)),
			kestrove.ErrWrongPassword, "decryption error"},
		{"flipped ciphertext", errOf(key.Decrypt(flipped(ct, 100))),
			kestrove.ErrBadCiphertext, "decryption error"},
		{"empty ciphertext", errOf(key.Decrypt(nil)),
			kestrove.ErrBadCiphertext, "decryption error"},
		{"wrapped key of another master", errOf(kestrove.Unlock(k.password,
			with(func(c *kestrove.Credentials) { c.Wrapped = flipped(c.Wrapped, 5) }))),
			kestrove.ErrMismatchedCredentials, ""},
		{"salt short", errOf(kestrove.Unlock(k.password,
			with(func(c *kestrove.Credentials) { c.Salt = c.Salt[:15] }))),
			kestrove.ErrInvalidInput, "uSalt"},
		{"nil values", errOf(kestrove.Decrypt(k.password, kestrove.Credentials{}, ct)),
			kestrove.ErrInvalidInput, ""},
		{"uPub given as mPub", errOf(kestrove.Encrypt(cr.Public, []byte("x"))),
			kestrove.ErrInvalidInput, "mPub is 448 bytes, the size of a uPub"},
		{"mPub given as uPub", errOf(kestrove.Setup(cr.MasterPublic)),
			kestrove.ErrInvalidInput, "uPub"},
		{"data too long", errOf(kestrove.Encrypt(cr.MasterPublic, make([]byte, 327))),
			kestrove.ErrInvalidInput, "message too long for RSA key size"},
		{"authorise a short key", errOf(key.Authorise(cr.Public[:100])),
			kestrove.ErrInvalidInput, ""},
		{"hash unreadable", errOf(kestrove.CheckPass([]byte("x"), "$2a$10$short")),
			kestrove.ErrInvalidInput, "bcrypt: hash too short"},
		{"hash cost above the limit", errOf(kestrove.CheckPassLimited([]byte("x"),
			"$2a$31$"+strings.Repeat("a", 53), 12)),
			kestrove.ErrCostTooHigh, "bcrypt: cost 31 above the limit 12"},
		{"change with a wrong password", errOf(kestrove.ChangePass([]byte("wrong"), []byte("n"), cr)),
			kestrove.ErrWrongPassword, "incorrect password"},
		{"change without a record", errOf(kestrove.ChangePass(k.password, []byte("n"), nil)),
			kestrove.ErrInvalidArgument, "invalid argument"},
		{"standard base64", errOf(kestrove.FromBase64URL("ab+c")),
			kestrove.ErrInvalidInput, "illegal base64 data at input byte 2 (values are base64url"},
		{"padding", errOf(kestrove.FromBase64URL("AB=")),
			kestrove.ErrInvalidInput, "illegal base64 data at input byte 2"},
		{"NUL in base64url", errOf(kestrove.FromBase64URL("AB\x00C")),
			kestrove.ErrInvalidInput, "illegal base64 data at input byte 2"},
		{"unknown value name", kestrove.CheckValue("uKey", cr.Public),
			kestrove.ErrInvalidArgument, "invalid argument: no stored value is named uKey"},
		{"value of the wrong size", kestrove.CheckValue("umPri", cr.MasterPublic),
			kestrove.ErrInvalidInput, "umPri"},
		{"rewrap to a malformed key", errOf(key.Rewrap(cr.MasterPublic[:383], ct)),
			kestrove.ErrInvalidInput, ""},
		{"rewrap of a ciphertext not under the key", errOf(key.Rewrap(cr.MasterPublic,
			flipped(ct, 0))), kestrove.ErrBadCiphertext, "decryption error"},
		{"rotate for a short key", errOf(key.Rotate(make([]byte, 10))),
			kestrove.ErrInvalidInput, ""},
	}
	for _, c := range cases {
		wantError(t, c.name, c.err, c.sentinel, c.message)
	}
	// The handle is unharmed by all of it.
	if got, err := key.Decrypt(ct); err != nil || !bytes.Equal(got, k.cases[0].plaintext) {
		t.Errorf("after the failures, Decrypt = %q, %v", got, err)
	}
}

func TestFromCLI(t *testing.T) {
	k := fixture(t)
	row := k.credentials.ToCLI()
	row["pHash"] = "ignored"
	back, err := kestrove.FromCLI(row)
	if err != nil || !back.Equal(k.credentials) {
		t.Fatalf("FromCLI(ToCLI()) = %v, %v", back, err)
	}
	for _, name := range []string{"uSalt", "uPri", "uPub", "umPri", "mPub"} {
		missing := k.credentials.ToCLI()
		delete(missing, name)
		_, err := kestrove.FromCLI(missing)
		wantError(t, "without "+name, err, kestrove.ErrInvalidInput, "missing "+name)
		bad := k.credentials.ToCLI()
		bad[name] = "a/b"
		_, err = kestrove.FromCLI(bad)
		wantError(t, name+" in standard base64", err, kestrove.ErrInvalidInput,
			name+": illegal base64 data at input byte 1")
		changed := k.credentials.ToCLI()
		changed[name] = kestrove.ToBase64URL([]byte("other"))
		other, err := kestrove.FromCLI(changed)
		if err != nil || other.Equal(k.credentials) {
			t.Errorf("a record with another %s is Equal: %v", name, err)
		}
	}
	// CR and LF are skipped, as the command line skips them.
	text := kestrove.ToBase64URL(k.credentials.Salt)
	got, err := kestrove.FromBase64URL(text[:5] + "\r\n" + text[5:] + "\n")
	if err != nil || !bytes.Equal(got, k.credentials.Salt) {
		t.Errorf("FromBase64URL with line breaks = %x, %v", got, err)
	}
}

// Printing a record, with any verb, shows no byte of its values.
func TestRecordsHideBytes(t *testing.T) {
	k := fixture(t)
	salt := kestrove.ToBase64URL(k.credentials.Salt)
	saltHex := fmt.Sprintf("%x", k.credentials.Salt)
	values := []interface{}{
		k.credentials,
		kestrove.NewUserResult{Salt: k.credentials.Salt, Hash: "$2a$10$secrethash"},
		kestrove.SetupResult{Wrapped: k.credentials.Salt},
		kestrove.ChangePassResult{Salt: k.credentials.Salt, Hash: "$2a$10$secrethash"},
		kestrove.RotateResult{Wrapped: k.credentials.Salt},
	}
	for _, v := range values {
		for _, verb := range []string{"%v", "%+v", "%#v", "%s"} {
			shown := fmt.Sprintf(verb, v)
			if strings.Contains(shown, salt) || strings.Contains(shown, saltHex) ||
				strings.Contains(shown, "secrethash") || !strings.Contains(shown, "<16 bytes>") {
				t.Errorf("%s of %T shows %s", verb, v, shown)
			}
		}
	}
}

func TestLimitsAndClose(t *testing.T) {
	k := fixture(t)
	ct := k.cases[0].ciphertext
	key, err := kestrove.UnlockLimited(k.password, k.credentials,
		kestrove.Limits{MaxUses: 2, IdleSeconds: 600})
	if err != nil {
		t.Fatal(err)
	}
	st, err := key.Status()
	if err != nil || st.Expired || st.UsesLeft != 2 || st.IdleSecondsLeft != 600 ||
		st.AgeSecondsLeft != kestrove.NoTimeLimit {
		t.Fatalf("Status = %+v, %v", st, err)
	}
	// A key to rewrap to that cannot be read costs no use; a failed decryption does.
	_, err = key.Rewrap(bytes.Repeat([]byte{0x80}, 449), ct)
	wantError(t, "rewrap to an unreadable key", err, kestrove.ErrInvalidInput,
		"mPub is 449 bytes; an mPub is 384 bytes")
	if _, err := key.Decrypt(flipped(ct, 3)); !errors.Is(err, kestrove.ErrBadCiphertext) {
		t.Fatal(err)
	}
	if _, err := key.Decrypt(ct); err != nil {
		t.Fatal(err)
	}
	st, _ = key.Status()
	if !st.Expired || st.UsesLeft != 0 {
		t.Errorf("after the last use, Status = %+v", st)
	}
	_, err = key.Decrypt(ct)
	wantError(t, "expired handle", err, kestrove.ErrHandleExpired, "")
	_, err = key.Authorise(k.userB)
	wantError(t, "expired handle", err, kestrove.ErrHandleExpired, "")

	if key.Closed() || key.String() != "kestrove.Unlocked(open)" {
		t.Errorf("before Close: %v", key)
	}
	if key.Close() != nil || key.Close() != nil || !key.Closed() {
		t.Error("Close twice")
	}
	var never *kestrove.Unlocked
	for name, u := range map[string]*kestrove.Unlocked{"closed": key, "nil": never,
		"not made by Unlock": {}} {
		_, err := u.Decrypt(ct)
		wantError(t, name+" Decrypt", err, kestrove.ErrInvalidArgument, "no unlocked key")
		_, err = u.Authorise(k.userB)
		wantError(t, name+" Authorise", err, kestrove.ErrInvalidArgument, "no unlocked key")
		_, err = u.Rewrap(k.credentials.MasterPublic, ct)
		wantError(t, name+" Rewrap", err, kestrove.ErrInvalidArgument, "no unlocked key")
		_, err = u.Rotate(k.credentials.Public)
		wantError(t, name+" Rotate", err, kestrove.ErrInvalidArgument, "no unlocked key")
		_, err = u.Status()
		wantError(t, name+" Status", err, kestrove.ErrInvalidArgument, "no unlocked key")
		if u.Close() != nil || !u.Closed() || u.String() != "kestrove.Unlocked(closed)" {
			t.Errorf("%s: Close, Closed or String", name)
		}
	}
}

// The operations that make keys, end to end: a user and a master key made here, a change of
// password, a wrap for a second user, and a rotation with every ciphertext rewrapped.
func TestLifecycle(t *testing.T) {
	m := madeHere(t)
	k := fixture(t)
	pw := []byte(madePassword)
	if len(m.user.Public) != 448 || len(m.user.Salt) != 16 || len(m.user.Hash) != 60 ||
		len(m.master.MasterPublic) != 384 {
		t.Fatalf("sizes: %v %v", m.user, m.master)
	}
	for _, c := range []struct {
		password string
		want     bool
	}{{madePassword, true}, {"alice secreT", false}, {"", false}} {
		got, err := kestrove.CheckPassLimited([]byte(c.password), m.user.Hash, 12)
		if err != nil || got != c.want {
			t.Errorf("CheckPass(%q) = %v, %v", c.password, got, err)
		}
	}
	ct, err := kestrove.Encrypt(m.master.MasterPublic, []byte("rows of secrets"))
	if err != nil {
		t.Fatal(err)
	}
	changed, err := kestrove.ChangePass(pw, []byte("alice new"), m.user)
	if err != nil {
		t.Fatal(err)
	}
	if ok, _ := kestrove.CheckPass([]byte("alice new"), changed.Hash); !ok {
		t.Error("the new hash does not match the new password")
	}
	moved := m.credentials
	moved.Salt, moved.Sealed = changed.Salt, changed.Sealed
	if got, err := kestrove.Decrypt([]byte("alice new"), moved, ct); err != nil ||
		string(got) != "rows of secrets" {
		t.Errorf("Decrypt after ChangePass = %q, %v", got, err)
	}
	_, err = kestrove.Decrypt(pw, moved, ct)
	wantError(t, "the old password on the new seal", err, kestrove.ErrWrongPassword, "")

	// The master key made here wrapped for the known-answer user, who then opens it.
	wrapped, err := kestrove.Authorise(pw, m.credentials, k.credentials.Public)
	if err != nil {
		t.Fatal(err)
	}
	theirs := k.credentials
	theirs.Wrapped, theirs.MasterPublic = wrapped, m.master.MasterPublic
	if got, err := kestrove.Decrypt(k.password, theirs, ct); err != nil ||
		string(got) != "rows of secrets" {
		t.Errorf("Decrypt by the authorised user = %q, %v", got, err)
	}

	// A rotation: the new key wrapped for Alice, the ciphertext rewrapped to it.
	key, err := kestrove.UnlockLimited(pw, m.credentials, kestrove.Limits{MaxUses: 10})
	if err != nil {
		t.Fatal(err)
	}
	defer key.Close()
	rotated, err := key.Rotate(m.user.Public)
	if err != nil {
		t.Fatal(err)
	}
	defer rotated.Handle.Close()
	if st, _ := rotated.Handle.Status(); st.UsesLeft != 10 {
		t.Errorf("the rotated handle's limits: %+v", st)
	}
	if st, _ := key.Status(); st.UsesLeft != 10 {
		t.Errorf("the rotation spent a use: %+v", st)
	}
	newCt, err := key.Rewrap(rotated.MasterPublic, ct)
	if err != nil {
		t.Fatal(err)
	}
	_, err = key.Decrypt(newCt)
	wantError(t, "the rewrapped ciphertext under the old key", err, kestrove.ErrBadCiphertext, "")
	if got, err := rotated.Handle.Decrypt(newCt); err != nil || string(got) != "rows of secrets" {
		t.Errorf("the rotated handle's Decrypt = %q, %v", got, err)
	}
	after := m.credentials
	after.Wrapped, after.MasterPublic = rotated.Wrapped, rotated.MasterPublic
	if cli := rotated.ToCLI(); cli["mPub"] != after.ToCLI()["mPub"] {
		t.Error("RotateResult.ToCLI")
	}
	if got, err := kestrove.Decrypt(pw, after, newCt); err != nil || string(got) != "rows of secrets" {
		t.Errorf("Decrypt under the rotated credentials = %q, %v", got, err)
	}
}

func TestRuntime(t *testing.T) {
	r := kestrove.Runtime()
	if r.Version != kestrove.Version || kestrove.LibraryVersion() != kestrove.Version {
		t.Errorf("library %s, package %s", r.Version, kestrove.Version)
	}
	if !strings.HasPrefix(r.LibcryptoVersion, "OpenSSL 3.") || r.Libcrypto == "" {
		t.Errorf("runtime: %+v", r)
	}
	for reason, name := range map[kestrove.Reason]string{kestrove.ReasonNone: "none",
		kestrove.ReasonWrongPassword: "wrong_password", kestrove.ReasonUnsafeHost: "unsafe_host",
		kestrove.Reason(99): "internal_error", kestrove.Reason(-1): "internal_error"} {
		if reason.String() != name {
			t.Errorf("Reason(%d) is %q, want %q", int(reason), reason.String(), name)
		}
	}
	// A reason newer than the package is still an internal error to errors.Is.
	if !errors.Is(&kestrove.Error{Reason: 99}, kestrove.ErrInternal) {
		t.Error("an unknown reason")
	}
}
