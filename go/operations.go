// SPDX-License-Identifier: Apache-2.0

package kestrove

/*
#include <kestrove.h>
#include <stdlib.h>
*/
import "C"

import (
	"encoding/base64"
	"unsafe"
)

// Version is this package's version, which is the C library's it is released with.
const Version = "0.4.0"

// LibraryVersion is the version of the C library the package runs on.
func LibraryVersion() string {
	return C.GoString(C.kestrove_version())
}

// Runtime reports the C library's version and the libcrypto it runs on.
func Runtime() RuntimeInfo {
	return RuntimeInfo{Version: LibraryVersion(), Libcrypto: C.GoString(C.kestrove_libcrypto()),
		LibcryptoVersion: C.GoString(C.kestrove_libcrypto_version())}
}

// ToBase64URL is the unpadded base64url text of bytes (RFC 4648, section 5): how the command
// line shows every key, salt, sealed key and ciphertext.
func ToBase64URL(data []byte) string {
	return base64.RawURLEncoding.EncodeToString(data)
}

// FromBase64URL reads bytes from base64url text exactly as the command line reads its options:
// no padding; CR and LF are skipped wherever they are. Anything else is ErrInvalidInput with
// the command line's text, "illegal base64 data at input byte <n>"; where the text holds '+',
// '/' or '=' (standard base64, or padding), a note in parentheses follows saying so.
func FromBase64URL(text string) ([]byte, error) {
	var c call
	var out C.kestrove_buffer
	data, size := textView(text)
	if err := c.check(C.kestrove_base64url_decode(data, size, &out, &c.err)); err != nil {
		return nil, err
	}
	return take(&out), nil
}

// CheckValue returns nil when value has the shape of the stored value the command line calls
// name ("mPub", "uPub", "nPub", "umPri", "uSalt", "uPri", "pHash") as kestrove makes it, and
// ErrInvalidInput naming it otherwise ("mPub is 448 bytes, the size of a uPub"). An unknown
// name is ErrInvalidArgument.
func CheckValue(name string, value []byte) error {
	var c call
	cname := C.CString(name)
	defer C.free(unsafe.Pointer(cname))
	data, size := view(value)
	return c.check(C.kestrove_check_value(cname, data, size, &c.err))
}

// NewUser makes a new user's credentials: a 3584-bit key pair whose private half is sealed
// under password, and the password's bcrypt hash. It takes a few tenths of a second.
func NewUser(password []byte) (NewUserResult, error) {
	var c call
	var out C.kestrove_new_user_result
	pw, pwSize := view(password)
	if err := c.check(C.kestrove_new_user_ex(pw, pwSize, &out, &c.err)); err != nil {
		return NewUserResult{}, err
	}
	return NewUserResult{Sealed: take(&out.sealed), Public: take(&out.public_key),
		Salt: take(&out.salt), Hash: takeText(&out.hash)}, nil
}

// Setup makes a new master key pair, its private half wrapped for the user whose public key
// (uPub, 448 bytes) is given.
func Setup(public []byte) (SetupResult, error) {
	var c call
	var out C.kestrove_setup_result
	pub, pubSize := view(public)
	if err := c.check(C.kestrove_setup_ex(pub, pubSize, &out, &c.err)); err != nil {
		return SetupResult{}, err
	}
	return SetupResult{Wrapped: take(&out.wrapped), MasterPublic: take(&out.master_public)}, nil
}

// CheckPass tells whether password matches a hash that NewUser or ChangePass made, whatever
// cost the hash names. An unreadable hash is ErrInvalidInput. For a hash read from storage an
// attacker may write, use CheckPassLimited.
func CheckPass(password []byte, hash string) (bool, error) {
	return CheckPassLimited(password, hash, 0)
}

// CheckPassLimited is CheckPass that refuses a hash whose cost is above maxCost with
// ErrCostTooHigh before computing anything (each step of bcrypt's cost doubles its work: 31
// takes about a day and a half). maxCost 0 means no limit.
func CheckPassLimited(password []byte, hash string, maxCost uint32) (bool, error) {
	var c call
	var matches C.int
	pw, pwSize := view(password)
	h, hSize := textView(hash)
	if err := c.check(C.kestrove_check_pass_limited(pw, pwSize, h, hSize, C.uint(maxCost),
		&matches, &c.err)); err != nil {
		return false, err
	}
	return matches == 1, nil
}

// Authorise wraps the master key, held by the user whose credentials are given, for a new
// user's public key (nPub): the new user's umPri.
func Authorise(password []byte, credentials Credentials, newPublic []byte) ([]byte, error) {
	var c call
	defer c.done()
	record, err := c.credentials(credentials)
	if err != nil {
		return nil, err
	}
	var out C.kestrove_buffer
	pw, pwSize := view(password)
	pub, pubSize := view(newPublic)
	if err := c.check(C.kestrove_authorise_with(pw, pwSize, record, pub, pubSize, &out,
		&c.err)); err != nil {
		return nil, err
	}
	return take(&out), nil
}

// ChangePass reseals the user's private key under newPassword, with a new salt and hash. Only
// the user's own values (salt, sealed key, public key) are read. A wrong password is
// ErrWrongPassword ("incorrect password").
func ChangePass(password, newPassword []byte, user UserRecord) (ChangePassResult, error) {
	if user == nil {
		return ChangePassResult{}, invalidArgument(
			"invalid argument: ChangePass needs a user record (Credentials or NewUserResult)")
	}
	var c call
	defer c.done()
	salt, sealed, public := user.UserValues()
	record, err := c.credentials(Credentials{Salt: salt, Sealed: sealed, Public: public})
	if err != nil {
		return ChangePassResult{}, err
	}
	var out C.kestrove_change_pass_result
	pw, pwSize := view(password)
	npw, npwSize := view(newPassword)
	if err := c.check(C.kestrove_change_pass_ex(pw, pwSize, npw, npwSize, record, &out,
		&c.err)); err != nil {
		return ChangePassResult{}, err
	}
	return ChangePassResult{Sealed: take(&out.sealed), Salt: take(&out.salt),
		Hash: takeText(&out.hash)}, nil
}

// Encrypt encrypts data (at most 326 bytes) under the master public key (mPub, 384 bytes).
// Every call gives a different ciphertext.
func Encrypt(masterPublic, data []byte) ([]byte, error) {
	var c call
	var out C.kestrove_buffer
	pub, pubSize := view(masterPublic)
	d, dSize := view(data)
	if err := c.check(C.kestrove_encrypt_ex(pub, pubSize, d, dSize, &out, &c.err)); err != nil {
		return nil, err
	}
	return take(&out), nil
}

// Decrypt decrypts a ciphertext that Encrypt made, for a user holding the master key. Each call
// opens the user's seal and the master key afresh; for many ciphertexts, Unlock once.
func Decrypt(password []byte, credentials Credentials, ciphertext []byte) ([]byte, error) {
	var c call
	defer c.done()
	record, err := c.credentials(credentials)
	if err != nil {
		return nil, err
	}
	var out C.kestrove_buffer
	pw, pwSize := view(password)
	ct, ctSize := view(ciphertext)
	if err := c.check(C.kestrove_decrypt_with(pw, pwSize, record, ct, ctSize, &out,
		&c.err)); err != nil {
		return nil, err
	}
	return take(&out), nil
}
