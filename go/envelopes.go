// SPDX-License-Identifier: Apache-2.0

package kestrove

/*
#include <kestrove.h>
*/
import "C"

// EnvelopeOverhead is how much longer an envelope is than the data it holds.
const EnvelopeOverhead = C.KESTROVE_ENVELOPE_OVERHEAD

// KeyID is the key ID of a public key (an mPub, or a uPub or nPub, told apart by their size):
// 43 characters of base64url (docs/key-ids.md). It names the key and nothing more: it does not
// show that the key is genuine, who wrote what is tagged with it, or which key to encrypt to.
// Bytes that are not a kestrove public key are ErrInvalidInput.
func KeyID(public []byte) (string, error) {
	var c call
	var out C.kestrove_buffer
	pub, pubSize := view(public)
	if err := c.check(C.kestrove_key_id(pub, pubSize, &out, &c.err)); err != nil {
		return "", err
	}
	return takeText(&out), nil
}

// EnvelopeKeyID is the key ID an envelope names for its master key: a hint that nothing checks
// (opening the envelope confirms it), for finding envelopes under a retired key without any
// password. Bytes that are not an envelope are ErrBadCiphertext; a plain ciphertext of Encrypt
// is ErrInvalidInput.
func EnvelopeKeyID(envelope []byte) (string, error) {
	var c call
	var out C.kestrove_buffer
	env, envSize := view(envelope)
	if err := c.check(C.kestrove_envelope_key_id(env, envSize, &out, &c.err)); err != nil {
		return "", err
	}
	return takeText(&out), nil
}

// An EnvelopeOption changes how an envelope is sealed or opened.
type EnvelopeOption func(*envelopeOptions)

type envelopeOptions struct {
	context []byte
}

// EnvelopeContext binds an envelope to context (a record ID, a column, a tenant; at most 65535
// bytes): given to EnvelopeEncrypt, the same bytes must be given to open the envelope, or it
// does not open (ErrBadCiphertext). No context and an empty one are the same.
func EnvelopeContext(context []byte) EnvelopeOption {
	return func(o *envelopeOptions) { o.context = context }
}

func contextOf(options []EnvelopeOption) (*C.uint8_t, C.size_t) {
	var o envelopeOptions
	for _, option := range options {
		if option != nil {
			option(&o)
		}
	}
	return view(o.context)
}

// EnvelopeEncrypt seals data of any size (up to 2 GiB less EnvelopeOverhead) in an envelope
// under the master public key (docs/envelopes.md): a fresh data key encrypts the data, and
// only that key is wrapped with mPub, so that opening and rewrapping cost one private-key
// operation whatever the size. Anyone holding mPub can make an envelope: it says nothing about
// who wrote it. A masterPublic without an mPub's shape is ErrInvalidInput.
func EnvelopeEncrypt(masterPublic, data []byte, options ...EnvelopeOption) ([]byte, error) {
	var c call
	var out C.kestrove_buffer
	pub, pubSize := view(masterPublic)
	d, dSize := view(data)
	ctx, ctxSize := contextOf(options)
	if err := c.check(C.kestrove_envelope_encrypt(pub, pubSize, d, dSize, ctx, ctxSize, &out,
		&c.err)); err != nil {
		return nil, err
	}
	return take(&out), nil
}

// EnvelopeDecrypt opens an envelope for a user holding the master key, with the context it was
// sealed with. Every way an envelope can fail to open (changed, cut, another context, not
// under this master key) is ErrBadCiphertext with one message, "decryption error"; a plain
// ciphertext of Encrypt is ErrInvalidInput naming the mix-up. For many envelopes, Unlock once.
func EnvelopeDecrypt(password []byte, credentials Credentials, envelope []byte,
	options ...EnvelopeOption) ([]byte, error) {
	var c call
	defer c.done()
	record, err := c.credentials(credentials)
	if err != nil {
		return nil, err
	}
	var out C.kestrove_buffer
	pw, pwSize := view(password)
	env, envSize := view(envelope)
	ctx, ctxSize := contextOf(options)
	if err := c.check(C.kestrove_envelope_decrypt(pw, pwSize, record, env, envSize, ctx,
		ctxSize, &out, &c.err)); err != nil {
		return nil, err
	}
	return take(&out), nil
}

// EnvelopeDecrypt opens an envelope with the unlocked master key (one use): what the function
// EnvelopeDecrypt gives for the same credentials.
func (u *Unlocked) EnvelopeDecrypt(envelope []byte, options ...EnvelopeOption) ([]byte, error) {
	handle, err := u.acquire()
	if err != nil {
		return nil, err
	}
	defer u.release()
	var c call
	var out C.kestrove_buffer
	env, envSize := view(envelope)
	ctx, ctxSize := contextOf(options)
	if err := c.check(C.kestrove_unlocked_envelope_decrypt(handle, env, envSize, ctx, ctxSize,
		&out, &c.err)); err != nil {
		return nil, err
	}
	return take(&out), nil
}

// EnvelopeRewrap gives the envelope with its data key wrapped again for masterPublic (a
// rotation's new mPub) and named by that key's ID, the body left as it is: the same cost
// whatever its size. The data key is checked against the envelope's commitment first; the body
// is checked when it is opened. The data key stays the same: after removing someone who may
// have kept it, use EnvelopeRekey. One use; a masterPublic without an mPub's shape is
// ErrInvalidInput and spends none.
func (u *Unlocked) EnvelopeRewrap(masterPublic, envelope []byte) ([]byte, error) {
	handle, err := u.acquire()
	if err != nil {
		return nil, err
	}
	defer u.release()
	var c call
	var out C.kestrove_buffer
	pub, pubSize := view(masterPublic)
	env, envSize := view(envelope)
	if err := c.check(C.kestrove_unlocked_envelope_rewrap(handle, pub, pubSize, env, envSize,
		&out, &c.err)); err != nil {
		return nil, err
	}
	return take(&out), nil
}

// EnvelopeRekey opens the envelope (with its context) and seals the data again, with the same
// context, under a new data key for masterPublic: nothing of the old data key is left. The
// data passes through memory the library wipes; it never reaches Go.
func (u *Unlocked) EnvelopeRekey(masterPublic, envelope []byte,
	options ...EnvelopeOption) ([]byte, error) {
	handle, err := u.acquire()
	if err != nil {
		return nil, err
	}
	defer u.release()
	var c call
	var out C.kestrove_buffer
	pub, pubSize := view(masterPublic)
	env, envSize := view(envelope)
	ctx, ctxSize := contextOf(options)
	if err := c.check(C.kestrove_unlocked_envelope_rekey(handle, pub, pubSize, env, envSize, ctx,
		ctxSize, &out, &c.err)); err != nil {
		return nil, err
	}
	return take(&out), nil
}
