// SPDX-License-Identifier: Apache-2.0

package kestrove

/*
#cgo pkg-config: kestrove
#include <kestrove.h>
#include <stdlib.h>
#include <string.h>

// Wipes C memory the package filled with a caller's values; explicit_bzero is not optimised
// away as a memset before free may be.
static void kestrove_go_wipe(void *data, size_t size) {
	if (data != NULL && size > 0) explicit_bzero(data, size);
}
*/
import "C"

import (
	"unsafe"
)

// call holds what one call into the library needs: its error record, and the C memory the
// package copied values into, which is wiped and released when the call ends.
type call struct {
	err    C.kestrove_error
	copies []cMemory
}

type cMemory struct {
	data unsafe.Pointer
	size C.size_t
}

// view lends a Go slice to the library for the length of one call. The slice holds no Go
// pointers, so cgo allows passing it directly; it is never stored in C memory.
func view(b []byte) (*C.uint8_t, C.size_t) {
	if len(b) == 0 {
		return nil, 0
	}
	return (*C.uint8_t)(unsafe.Pointer(&b[0])), C.size_t(len(b))
}

// credentials builds the C record of a Credentials in C memory, the struct and its five
// values in one allocation: a kestrove_credentials holds pointers, and cgo refuses a Go pointer
// stored in memory handed to C. The copy is wiped by done.
func (c *call) credentials(cr Credentials) (*C.kestrove_credentials, error) {
	values := [...][]byte{cr.Salt, cr.Sealed, cr.Public, cr.Wrapped, cr.MasterPublic}
	size := uintptr(C.sizeof_kestrove_credentials)
	for _, v := range values {
		size += uintptr(len(v))
	}
	block := C.calloc(1, C.size_t(size))
	if block == nil {
		return nil, errNoMemory()
	}
	c.copies = append(c.copies, cMemory{block, C.size_t(size)})
	record := (*C.kestrove_credentials)(block)
	next := unsafe.Add(block, C.sizeof_kestrove_credentials)
	fields := [...]*C.kestrove_view{&record.salt, &record.sealed, &record.public_key,
		&record.wrapped, &record.master_public}
	for i, v := range values {
		if len(v) == 0 {
			continue
		}
		C.memcpy(next, unsafe.Pointer(&v[0]), C.size_t(len(v)))
		fields[i].data = (*C.uint8_t)(next)
		fields[i].size = C.size_t(len(v))
		next = unsafe.Add(next, len(v))
	}
	return record, nil
}

// done wipes and releases every copy the call made.
func (c *call) done() {
	for _, m := range c.copies {
		C.kestrove_go_wipe(m.data, m.size)
		C.free(m.data)
	}
	c.copies = nil
}

// check turns a status into nil or an *Error with the library's message and reason.
func (c *call) check(status C.kestrove_status) error {
	if status == C.KESTROVE_OK {
		return nil
	}
	reason := Reason(C.kestrove_error_reason(&c.err))
	if reason == ReasonNone {
		// A status without a reason can only come from a library older than this package.
		reason = ReasonInternalError
	}
	return &Error{Reason: reason, Status: int(status),
		Message: C.GoString(&c.err.message[0])}
}

// take copies a buffer the library filled into Go memory and releases it (kestrove_free wipes
// it first).
func take(b *C.kestrove_buffer) []byte {
	defer C.kestrove_free(b)
	if b.size == 0 {
		return []byte{}
	}
	return C.GoBytes(unsafe.Pointer(b.data), C.int(b.size))
}

// takeText is take for a text result (a hash).
func takeText(b *C.kestrove_buffer) string {
	defer C.kestrove_free(b)
	return C.GoStringN((*C.char)(unsafe.Pointer(b.data)), C.int(b.size))
}

// textView lends a text's bytes for one call, NUL bytes included, as pointer and length. The text
// is public (a hash, base64url), so the copy []byte makes needs no wiping.
func textView(s string) (*C.char, C.size_t) {
	if len(s) == 0 {
		return nil, 0
	}
	b := []byte(s)
	return (*C.char)(unsafe.Pointer(&b[0])), C.size_t(len(b))
}
