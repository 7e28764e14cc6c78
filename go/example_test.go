// SPDX-License-Identifier: Apache-2.0

package kestrove_test

import (
	"errors"
	"fmt"
	"path/filepath"

	"kestrove.dev/kestrove"
)

// storedRow stands for a user's row read from a database: the command line's names and
// base64url text (here the known-answer user of the tests' fixtures), and a ciphertext.
func storedRow() (row map[string]string, password []byte, ciphertext string) {
	recs, err := records(filepath.Join(fixturesDir(), "decrypt_kat.txt"))
	if err != nil {
		panic(err)
	}
	k, err := loadKat()
	if err != nil {
		panic(err)
	}
	return recs[0], k.password, recs[1]["ciphertext"]
}

// Unlock a user's copy of the master key once, then decrypt many ciphertexts with it.
func Example() {
	row, password, ciphertext := storedRow()

	credentials, err := kestrove.FromCLI(row)
	if err != nil {
		panic(err)
	}
	key, err := kestrove.Unlock(password, credentials)
	if err != nil {
		panic(err)
	}
	defer key.Close()
	raw, _ := kestrove.FromBase64URL(ciphertext)
	plaintext, err := key.Decrypt(raw)
	fmt.Printf("%s %v\n", plaintext, err)
	// Output: The quick brown fox jumps over the lazy dog. <nil>
}

// A failure's reason, with errors.Is or errors.As; its message is the command line's.
func ExampleDecrypt_wrongPassword() {
	row, _, ciphertext := storedRow()
	credentials, _ := kestrove.FromCLI(row)
	raw, _ := kestrove.FromBase64URL(ciphertext)

	_, err := kestrove.Decrypt([]byte("not the password"), credentials, raw)
	fmt.Println(errors.Is(err, kestrove.ErrWrongPassword))
	var e *kestrove.Error
	if errors.As(err, &e) {
		fmt.Println(e.Reason, e.Message)
	}
	// Output:
	// true
	// wrong_password decryption error
}

func ExampleEncrypt() {
	row, password, _ := storedRow()
	credentials, _ := kestrove.FromCLI(row)

	ciphertext, err := kestrove.Encrypt(credentials.MasterPublic, []byte("card 4111"))
	if err != nil {
		panic(err)
	}
	plaintext, err := kestrove.Decrypt(password, credentials, ciphertext)
	fmt.Println(len(ciphertext), string(plaintext), err)
	// Output: 384 card 4111 <nil>
}

// Values are base64url without padding, read as the command line reads them.
func ExampleFromBase64URL() {
	raw, err := kestrove.FromBase64URL("a2VzdHJvdmU")
	fmt.Printf("%s %v\n", raw, err)
	_, err = kestrove.FromBase64URL("a2VzdHJvdmU=")
	fmt.Println(err)
	// Output:
	// kestrove <nil>
	// illegal base64 data at input byte 11 (values are base64url without padding: '-' and '_' for '+' and '/', no '='; first '=' at byte 11)
}

// Limits wipe the key after a number of uses or seconds.
func ExampleUnlockLimited() {
	row, password, ciphertext := storedRow()
	credentials, _ := kestrove.FromCLI(row)
	raw, _ := kestrove.FromBase64URL(ciphertext)

	key, err := kestrove.UnlockLimited(password, credentials, kestrove.Limits{MaxUses: 1})
	if err != nil {
		panic(err)
	}
	defer key.Close()
	_, err = key.Decrypt(raw)
	fmt.Println(err)
	_, err = key.Decrypt(raw)
	fmt.Println(errors.Is(err, kestrove.ErrHandleExpired))
	// Output:
	// <nil>
	// true
}

// Data of any size in an envelope, bound to the record it belongs to.
func ExampleEnvelopeEncrypt() {
	row, password, _ := storedRow()
	credentials, _ := kestrove.FromCLI(row)
	item := kestrove.EnvelopeContext([]byte("items/42"))

	envelope, err := kestrove.EnvelopeEncrypt(credentials.MasterPublic,
		[]byte("a note far longer than one RSA block could hold"), item)
	if err != nil {
		panic(err)
	}
	key, err := kestrove.Unlock(password, credentials)
	if err != nil {
		panic(err)
	}
	defer key.Close()
	plaintext, err := key.EnvelopeDecrypt(envelope, item)
	fmt.Printf("%s %v\n", plaintext, err)
	_, err = key.EnvelopeDecrypt(envelope, kestrove.EnvelopeContext([]byte("items/43")))
	fmt.Println(errors.Is(err, kestrove.ErrBadCiphertext))
	id, _ := kestrove.EnvelopeKeyID(envelope)
	fmt.Println(len(envelope)-len(plaintext), id == mustID(credentials.MasterPublic))
	// Output:
	// a note far longer than one RSA block could hold <nil>
	// true
	// 502 true
}

func mustID(public []byte) string {
	id, err := kestrove.KeyID(public)
	if err != nil {
		panic(err)
	}
	return id
}
