// SPDX-License-Identifier: Apache-2.0

package kestrove

import (
	"crypto/subtle"
	"fmt"
)

// Credentials is the five stored values a user needs to open the master key, as one record, so
// that they cannot be passed in the wrong order. The command line's name of each is given.
// Printing a record with fmt shows how long each value is, none of its bytes.
type Credentials struct {
	Salt         []byte // uSalt: the seal's salt, 16 bytes
	Sealed       []byte // uPri: the sealed private key
	Public       []byte // uPub: the user's public key, 448 bytes
	Wrapped      []byte // umPri: the master key wrapped for the user
	MasterPublic []byte // mPub: the master public key, 384 bytes
}

// UserRecord is anything holding a user's own stored values (salt, sealed key, public key):
// Credentials and NewUserResult.
type UserRecord interface {
	UserValues() (salt, sealed, public []byte)
}

// UserValues gives the record's uSalt, uPri and uPub.
func (c Credentials) UserValues() (salt, sealed, public []byte) {
	return c.Salt, c.Sealed, c.Public
}

// CredentialsOf is the record of a user (NewUserResult) holding a copy of the master key
// (SetupResult).
func CredentialsOf(user NewUserResult, master SetupResult) Credentials {
	return Credentials{Salt: user.Salt, Sealed: user.Sealed, Public: user.Public,
		Wrapped: master.Wrapped, MasterPublic: master.MasterPublic}
}

// The command line's names of a Credentials' values, in the order of its newUser and setup
// output.
var cliNames = [...]string{"uPri", "uPub", "uSalt", "umPri", "mPub"}

func (c *Credentials) fields() [5]*[]byte {
	return [...]*[]byte{&c.Sealed, &c.Public, &c.Salt, &c.Wrapped, &c.MasterPublic}
}

// FromCLI reads a record from the command line's names and base64url text (uSalt uPri uPub
// umPri mPub; other keys, such as pHash, are ignored), as a stored row read from JSON gives it.
// A missing or unreadable value is ErrInvalidInput naming it ("missing umPri", "uSalt: illegal
// base64 data at input byte 3").
func FromCLI(values map[string]string) (Credentials, error) {
	var c Credentials
	fields := c.fields()
	for i, name := range cliNames {
		text, ok := values[name]
		if !ok {
			return Credentials{}, invalidInput("missing " + name)
		}
		raw, err := FromBase64URL(text)
		if err != nil {
			e := err.(*Error)
			return Credentials{}, &Error{Reason: e.Reason, Status: e.Status,
				Message: name + ": " + e.Message}
		}
		*fields[i] = raw
	}
	return c, nil
}

// ToCLI gives the record with the command line's names and base64url text: uPri uPub uSalt
// umPri mPub.
func (c Credentials) ToCLI() map[string]string {
	out := make(map[string]string, len(cliNames))
	for i, field := range c.fields() {
		out[cliNames[i]] = ToBase64URL(*field)
	}
	return out
}

// Equal tells whether two records hold the same values, each compared in constant time, so
// that the time tells nothing of where they differ.
func (c Credentials) Equal(other Credentials) bool {
	same := 1
	theirs := other.fields()
	for i, field := range c.fields() {
		same &= subtle.ConstantTimeCompare(*field, *theirs[i])
	}
	return same == 1
}

// String shows the values' lengths, none of their bytes.
func (c Credentials) String() string {
	return fmt.Sprintf("Credentials{Salt:<%d bytes> Sealed:<%d bytes> Public:<%d bytes> "+
		"Wrapped:<%d bytes> MasterPublic:<%d bytes>}", len(c.Salt), len(c.Sealed), len(c.Public),
		len(c.Wrapped), len(c.MasterPublic))
}

// GoString is String, so that %#v shows no bytes either.
func (c Credentials) GoString() string { return "kestrove." + c.String() }

// NewUserResult is NewUser's result: a user's own stored values and the password's hash.
type NewUserResult struct {
	Sealed []byte // uPri
	Public []byte // uPub
	Salt   []byte // uSalt
	Hash   string // pHash
}

// UserValues gives the record's uSalt, uPri and uPub.
func (r NewUserResult) UserValues() (salt, sealed, public []byte) {
	return r.Salt, r.Sealed, r.Public
}

// ToCLI gives the command line's names and text: uPri uPub uSalt pHash.
func (r NewUserResult) ToCLI() map[string]string {
	return map[string]string{"uPri": ToBase64URL(r.Sealed), "uPub": ToBase64URL(r.Public),
		"uSalt": ToBase64URL(r.Salt), "pHash": r.Hash}
}

// String shows the values' lengths, none of their bytes.
func (r NewUserResult) String() string {
	return fmt.Sprintf("NewUserResult{Sealed:<%d bytes> Public:<%d bytes> Salt:<%d bytes> "+
		"Hash:<%d characters>}", len(r.Sealed), len(r.Public), len(r.Salt), len(r.Hash))
}

// GoString is String, so that %#v shows no bytes either.
func (r NewUserResult) GoString() string { return "kestrove." + r.String() }

// SetupResult is Setup's result: the master key wrapped for the user, and its public key.
type SetupResult struct {
	Wrapped      []byte // umPri
	MasterPublic []byte // mPub
}

// ToCLI gives the command line's names and text: umPri mPub.
func (r SetupResult) ToCLI() map[string]string {
	return map[string]string{"umPri": ToBase64URL(r.Wrapped), "mPub": ToBase64URL(r.MasterPublic)}
}

// String shows the values' lengths, none of their bytes.
func (r SetupResult) String() string {
	return fmt.Sprintf("SetupResult{Wrapped:<%d bytes> MasterPublic:<%d bytes>}",
		len(r.Wrapped), len(r.MasterPublic))
}

// GoString is String, so that %#v shows no bytes either.
func (r SetupResult) GoString() string { return "kestrove." + r.String() }

// ChangePassResult is ChangePass's result: the new seal and hash.
type ChangePassResult struct {
	Sealed []byte // the new uPri
	Salt   []byte // the new uSalt
	Hash   string // the new pHash
}

// ToCLI gives the command line's names and text, in its order: uSalt uPri pHash.
func (r ChangePassResult) ToCLI() map[string]string {
	return map[string]string{"uSalt": ToBase64URL(r.Salt), "uPri": ToBase64URL(r.Sealed),
		"pHash": r.Hash}
}

// String shows the values' lengths, none of their bytes.
func (r ChangePassResult) String() string {
	return fmt.Sprintf("ChangePassResult{Sealed:<%d bytes> Salt:<%d bytes> Hash:<%d characters>}",
		len(r.Sealed), len(r.Salt), len(r.Hash))
}

// GoString is String, so that %#v shows no bytes either.
func (r ChangePassResult) GoString() string { return "kestrove." + r.String() }

// RotateResult is Unlocked.Rotate's result: the new master key wrapped for the caller and the
// new master public key, as Setup gives them, and an *Unlocked on the new key.
type RotateResult struct {
	Wrapped      []byte // umPri
	MasterPublic []byte // mPub
	Handle       *Unlocked
}

// ToCLI gives the command line's names and text: umPri mPub.
func (r RotateResult) ToCLI() map[string]string {
	return SetupResult{Wrapped: r.Wrapped, MasterPublic: r.MasterPublic}.ToCLI()
}

// String shows the values' lengths, none of their bytes.
func (r RotateResult) String() string {
	return fmt.Sprintf("RotateResult{Wrapped:<%d bytes> MasterPublic:<%d bytes> Handle:%v}",
		len(r.Wrapped), len(r.MasterPublic), r.Handle)
}

// GoString is String, so that %#v shows no bytes either.
func (r RotateResult) GoString() string { return "kestrove." + r.String() }

// Limits on an *Unlocked's life; 0 in a field means no limit of that kind. Once a limit is
// reached the key is wiped at once (by a thread of the library when no call comes), and every
// later call fails with ErrHandleExpired.
type Limits struct {
	MaxUses       uint64 // Decrypt, Authorise and Rewrap calls, failed ones included
	IdleSeconds   uint32 // seconds since the last such call, or since the unlock
	MaxAgeSeconds uint32 // seconds since the unlock
}

// The values HandleStatus gives for a limit the handle does not have.
const (
	NoUseLimit  uint64 = 1<<64 - 1
	NoTimeLimit uint32 = 1<<32 - 1
)

// HandleStatus is what is left of an *Unlocked's limits; nothing secret. Seconds are rounded
// up; a limit the handle does not have shows NoUseLimit or NoTimeLimit.
type HandleStatus struct {
	Expired         bool // a limit was reached and the key wiped
	UsesLeft        uint64
	IdleSecondsLeft uint32
	AgeSecondsLeft  uint32
}

// RuntimeInfo is what kestrove runs on.
type RuntimeInfo struct {
	Version          string // the C library's version
	Libcrypto        string // "built into <path of libkestrove.so.0>": its own copy; or "unknown"
	LibcryptoVersion string // that libcrypto's version text ("OpenSSL 3.0.x ...")
}
