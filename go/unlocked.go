// SPDX-License-Identifier: Apache-2.0

package kestrove

/*
#include <kestrove.h>
*/
import "C"

import (
	"runtime"
	"sync"
	"unsafe"
)

const noUnlockedKey = "no unlocked key"

// Unlocked is a user's copy of the master key, opened once by Unlock: Decrypt and Authorise
// give what the functions of the same names give for the same credentials, each costing one
// private-key operation instead of the whole unlocking chain. Every method may be called from
// many goroutines at once. Close wipes the key, once the calls in progress end; afterwards
// every method fails with ErrInvalidArgument ("no unlocked key"). An *Unlocked that is
// dropped without Close is wiped by a finalizer when the garbage collector finds it, which
// may be much later or never: call Close.
type Unlocked struct {
	// Calls hold the read lock for as long as the library uses the handle; Close takes the
	// write lock, so that it waits for them and no call starts on a released handle.
	mu     sync.RWMutex
	handle *C.kestrove_unlocked
}

func newUnlocked(handle *C.kestrove_unlocked) *Unlocked {
	u := &Unlocked{handle: handle}
	runtime.SetFinalizer(u, (*Unlocked).finalize)
	return u
}

// finalize is the backstop for an *Unlocked never closed: unreachable, so no call is in
// progress.
func (u *Unlocked) finalize() {
	if u.handle != nil {
		C.kestrove_unlocked_free(u.handle)
		u.handle = nil
	}
}

// acquire gives the handle for one call, holding the read lock until release.
func (u *Unlocked) acquire() (*C.kestrove_unlocked, error) {
	if u == nil {
		return nil, invalidArgument(noUnlockedKey)
	}
	u.mu.RLock()
	if u.handle == nil {
		u.mu.RUnlock()
		return nil, invalidArgument(noUnlockedKey)
	}
	return u.handle, nil
}

func (u *Unlocked) release() { u.mu.RUnlock() }

// acquireWith gives the handles of u and of other for one call. The read locks are taken in
// the order of the two values' addresses, so that u.RewrapTo(v) and v.RewrapTo(u) in two
// goroutines cannot deadlock when a Close waits on each; a handle given twice is locked once
// (a second read lock would wait behind a waiting Close).
func (u *Unlocked) acquireWith(other *Unlocked) (*C.kestrove_unlocked, *C.kestrove_unlocked,
	error) {
	if u == nil {
		return nil, nil, invalidArgument(noUnlockedKey)
	}
	if other == nil {
		return nil, nil, invalidArgument("target: " + noUnlockedKey)
	}
	if other == u {
		handle, err := u.acquire()
		return handle, handle, err
	}
	first, second := u, other
	if uintptr(unsafe.Pointer(other)) < uintptr(unsafe.Pointer(u)) {
		first, second = other, u
	}
	first.mu.RLock()
	second.mu.RLock()
	handle, to := u.handle, other.handle
	if handle == nil || to == nil {
		second.mu.RUnlock()
		first.mu.RUnlock()
		if handle == nil {
			return nil, nil, invalidArgument(noUnlockedKey)
		}
		return nil, nil, invalidArgument("target: " + noUnlockedKey)
	}
	return handle, to, nil
}

func (u *Unlocked) releaseWith(other *Unlocked) {
	if other != u {
		other.mu.RUnlock()
	}
	u.mu.RUnlock()
}

// Unlock opens the user's copy of the master key once, for many decryptions.
func Unlock(password []byte, credentials Credentials) (*Unlocked, error) {
	return UnlockLimited(password, credentials, Limits{})
}

// UnlockLimited is Unlock with limits on the handle's life (Limits' zero value: none).
func UnlockLimited(password []byte, credentials Credentials, limits Limits) (*Unlocked, error) {
	var c call
	defer c.done()
	record, err := c.credentials(credentials)
	if err != nil {
		return nil, err
	}
	given := C.kestrove_limits{max_uses: C.uint64_t(limits.MaxUses),
		idle_seconds:    C.uint32_t(limits.IdleSeconds),
		max_age_seconds: C.uint32_t(limits.MaxAgeSeconds)}
	var handle *C.kestrove_unlocked
	pw, pwSize := view(password)
	if err := c.check(C.kestrove_unlock_limited(pw, pwSize, record, &given, &handle,
		&c.err)); err != nil {
		return nil, err
	}
	return newUnlocked(handle), nil
}

// Decrypt decrypts a ciphertext with the unlocked master key. A ciphertext that is not one
// under it is ErrBadCiphertext.
func (u *Unlocked) Decrypt(ciphertext []byte) ([]byte, error) {
	handle, err := u.acquire()
	if err != nil {
		return nil, err
	}
	defer u.release()
	var c call
	var out C.kestrove_buffer
	ct, ctSize := view(ciphertext)
	if err := c.check(C.kestrove_unlocked_decrypt(handle, ct, ctSize, &out, &c.err)); err != nil {
		return nil, err
	}
	return take(&out), nil
}

// Authorise wraps the unlocked master key for a new user's public key: the new user's umPri.
func (u *Unlocked) Authorise(newPublic []byte) ([]byte, error) {
	handle, err := u.acquire()
	if err != nil {
		return nil, err
	}
	defer u.release()
	var c call
	var out C.kestrove_buffer
	pub, pubSize := view(newPublic)
	if err := c.check(C.kestrove_unlocked_authorise(handle, pub, pubSize, &out,
		&c.err)); err != nil {
		return nil, err
	}
	return take(&out), nil
}

// Rewrap makes a ciphertext under this key's master key a ciphertext of the same data under
// another master public key (a rotation's new mPub). The data never reaches Go: the library
// decrypts it into memory it wipes and encrypts it again at once. A ciphertext not under this
// key is ErrBadCiphertext; a malformed masterPublic is ErrInvalidInput and spends no use.
func (u *Unlocked) Rewrap(masterPublic, ciphertext []byte) ([]byte, error) {
	handle, err := u.acquire()
	if err != nil {
		return nil, err
	}
	defer u.release()
	var c call
	var out C.kestrove_buffer
	pub, pubSize := view(masterPublic)
	ct, ctSize := view(ciphertext)
	if err := c.check(C.kestrove_unlocked_rewrap(handle, pub, pubSize, ct, ctSize, &out,
		&c.err)); err != nil {
		return nil, err
	}
	return take(&out), nil
}

// RewrapTo is Rewrap to the master key of target: a rotation's new handle (RotateResult's
// Handle) or one unlocked from the new key's stored values once their mPub is checked against
// a fingerprint the caller keeps. The target vouches for its key (generated by the library, or
// unwrapped and checked against its mPub), so no value read from a store can name another; only
// its public half is read, and none of its uses is spent. target may be u itself. A closed or
// nil target is ErrInvalidArgument and an expired one ErrHandleExpired ("target: ..."), before
// anything is decrypted; a ciphertext not under this key is ErrBadCiphertext.
func (u *Unlocked) RewrapTo(target *Unlocked, ciphertext []byte) ([]byte, error) {
	handle, to, err := u.acquireWith(target)
	if err != nil {
		return nil, err
	}
	defer u.releaseWith(target)
	var c call
	var out C.kestrove_buffer
	ct, ctSize := view(ciphertext)
	if err := c.check(C.kestrove_unlocked_rewrap_to(handle, to, ct, ctSize, &out,
		&c.err)); err != nil {
		return nil, err
	}
	return take(&out), nil
}

// Rotate makes a new master key wrapped for public (the caller's own uPub, usually), as Setup
// makes it, and an *Unlocked on it that needs no unlock, with this key's limits counted
// afresh. This key is left as it was (the rotation spends none of its uses) until closed.
func (u *Unlocked) Rotate(public []byte) (RotateResult, error) {
	handle, err := u.acquire()
	if err != nil {
		return RotateResult{}, err
	}
	defer u.release()
	var c call
	var wrapped, masterPublic C.kestrove_buffer
	var fresh *C.kestrove_unlocked
	pub, pubSize := view(public)
	if err := c.check(C.kestrove_unlocked_rotate(handle, pub, pubSize, &wrapped, &masterPublic,
		&fresh, &c.err)); err != nil {
		return RotateResult{}, err
	}
	return RotateResult{Wrapped: take(&wrapped), MasterPublic: take(&masterPublic),
		Handle: newUnlocked(fresh)}, nil
}

// Status reports what is left of the key's limits (nothing secret); ErrInvalidArgument once
// closed.
func (u *Unlocked) Status() (HandleStatus, error) {
	handle, err := u.acquire()
	if err != nil {
		return HandleStatus{}, err
	}
	defer u.release()
	var out C.kestrove_handle_status
	C.kestrove_unlocked_status(handle, &out)
	return HandleStatus{Expired: out.expired != 0, UsesLeft: uint64(out.uses_left),
		IdleSecondsLeft: uint32(out.idle_seconds_left),
		AgeSecondsLeft:  uint32(out.age_seconds_left)}, nil
}

// Close wipes and releases the key, once the calls in progress end. Closing again, or closing
// a nil *Unlocked, does nothing. It always returns nil (it is an io.Closer).
func (u *Unlocked) Close() error {
	if u == nil {
		return nil
	}
	u.mu.Lock()
	handle := u.handle
	u.handle = nil
	u.mu.Unlock()
	if handle != nil {
		C.kestrove_unlocked_free(handle)
		runtime.SetFinalizer(u, nil)
	}
	return nil
}

// Closed tells whether Close has been called.
func (u *Unlocked) Closed() bool {
	if u == nil {
		return true
	}
	u.mu.RLock()
	defer u.mu.RUnlock()
	return u.handle == nil
}

// String shows whether the key is held, nothing of it.
func (u *Unlocked) String() string {
	if u.Closed() {
		return "kestrove.Unlocked(closed)"
	}
	return "kestrove.Unlocked(open)"
}
