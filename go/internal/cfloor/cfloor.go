// SPDX-License-Identifier: Apache-2.0

// Package cfloor is the benchmarks' floor: a handle's decryption in a plain C loop over
// kestrove_unlocked_decrypt, with no Go between the iterations, so that the package's cost can
// be told from the library's in one process.
package cfloor

/*
#cgo pkg-config: kestrove
#include <kestrove.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Nanoseconds for n decryptions of ciphertext, or -1 when one fails.
static long long cfloor_loop(const kestrove_unlocked *key, const uint8_t *ciphertext,
                             size_t size, long n) {
	struct timespec start, end;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (long i = 0; i < n; ++i) {
		kestrove_buffer plaintext = {NULL, 0};
		if (kestrove_unlocked_decrypt(key, ciphertext, size, &plaintext, NULL) != KESTROVE_OK)
			return -1;
		kestrove_free(&plaintext);
	}
	clock_gettime(CLOCK_MONOTONIC, &end);
	return (long long)(end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
}

static void *cfloor_copy(const void *data, size_t size) {
	void *copy = malloc(size ? size : 1);
	if (copy != NULL && size) memcpy(copy, data, size);
	return copy;
}
*/
import "C"

import (
	"errors"
	"time"
	"unsafe"
)

// Key is a handle unlocked in C, with the ciphertext its loop decrypts, in C memory.
type Key struct {
	handle     *C.kestrove_unlocked
	ciphertext unsafe.Pointer
	size       C.size_t
}

func cview(b []byte) (C.kestrove_view, unsafe.Pointer) {
	p := C.cfloor_copy(unsafe.Pointer(&b[0]), C.size_t(len(b)))
	return C.kestrove_view{data: (*C.uint8_t)(p), size: C.size_t(len(b))}, p
}

// Unlock opens the stored values (salt, sealed, public, wrapped, masterPublic) for a loop over
// ciphertext.
func Unlock(password, salt, sealed, public, wrapped, masterPublic, ciphertext []byte) (*Key,
	error) {
	record := (*C.kestrove_credentials)(C.calloc(1, C.sizeof_kestrove_credentials))
	defer C.free(unsafe.Pointer(record))
	var copies []unsafe.Pointer
	defer func() {
		for _, p := range copies {
			C.free(p)
		}
	}()
	for i, v := range [...][]byte{salt, sealed, public, wrapped, masterPublic} {
		view, p := cview(v)
		copies = append(copies, p)
		*[...]*C.kestrove_view{&record.salt, &record.sealed, &record.public_key, &record.wrapped,
			&record.master_public}[i] = view
	}
	pw, p := cview(password)
	copies = append(copies, p)
	var handle *C.kestrove_unlocked
	if C.kestrove_unlock_with(pw.data, pw.size, record, &handle, nil) != C.KESTROVE_OK {
		return nil, errors.New("cfloor: unlock failed")
	}
	ct, _ := cview(ciphertext)
	return &Key{handle: handle, ciphertext: unsafe.Pointer(ct.data), size: ct.size}, nil
}

// Loop times n decryptions in C.
func (k *Key) Loop(n int) (time.Duration, error) {
	ns := C.cfloor_loop(k.handle, (*C.uint8_t)(k.ciphertext), k.size, C.long(n))
	if ns < 0 {
		return 0, errors.New("cfloor: decryption failed")
	}
	return time.Duration(ns), nil
}

// Close releases the handle.
func (k *Key) Close() {
	C.kestrove_unlocked_free(k.handle)
	C.free(k.ciphertext)
}
