// SPDX-License-Identifier: Apache-2.0

// Package kestrove runs kestrove's key custody operations in-process, over its C library
// (libkestrove.so.0, found with pkg-config when the package is built).
//
// Keys, salts, sealed keys and ciphertexts are raw bytes; the command line shows them in
// base64url, which ToBase64URL and FromBase64URL write and read as it does. Passwords and data
// are bytes too, so that the caller can wipe them. The five stored values a user needs to open
// the master key travel together as one Credentials record, which FromCLI reads from the
// command line's names and ToCLI writes; the results of NewUser, Setup and ChangePass write
// them too.
//
// Every failure is an *Error carrying its reason and the message the command line prints after
// "Error: "; errors.Is tells the reason with one sentinel each (ErrWrongPassword,
// ErrBadCiphertext, ...), and errors.As gives the *Error.
//
// Every function may be called from many goroutines at once, and so may the methods of one
// *Unlocked. Values the package copies into C memory for a call (a Credentials record) are
// wiped when the call ends; buffers the library returns are wiped as they are released.
package kestrove
