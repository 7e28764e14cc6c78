// SPDX-License-Identifier: Apache-2.0

package kestrove_test

import (
	"bytes"
	"errors"
	"sync"
	"testing"
	"time"

	"kestrove.dev/kestrove"
)

// Many goroutines on one *Unlocked, with Close racing them: every call gives the plaintext or
// "no unlocked key", never a use of a released handle (run under -race and cgocheck).
func TestUnlockedFromManyGoroutines(t *testing.T) {
	k := fixture(t)
	key, err := kestrove.UnlockLimited(k.password, k.credentials, kestrove.Limits{MaxUses: 1000})
	if err != nil {
		t.Fatal(err)
	}
	const workers, each = 6, 4
	var wg sync.WaitGroup
	var mu sync.Mutex
	decrypted, refused := 0, 0
	start := make(chan struct{})
	for w := 0; w < workers; w++ {
		wg.Add(1)
		go func(w int) {
			defer wg.Done()
			<-start
			for i := 0; i < each; i++ {
				c := k.cases[(w+i)%len(k.cases)]
				got, err := key.Decrypt(c.ciphertext)
				mu.Lock()
				switch {
				case err == nil && bytes.Equal(got, c.plaintext):
					decrypted++
				case errors.Is(err, kestrove.ErrInvalidArgument):
					refused++
				default:
					t.Errorf("goroutine %d: %s: %x, %v", w, c.name, got, err)
				}
				mu.Unlock()
				if _, err := key.Status(); err != nil && !errors.Is(err, kestrove.ErrInvalidArgument) {
					t.Error(err)
				}
			}
		}(w)
	}
	close(start)
	// Close once some work is done, while the rest is in flight.
	for {
		mu.Lock()
		n := decrypted
		mu.Unlock()
		if n >= workers {
			break
		}
		time.Sleep(time.Millisecond)
	}
	key.Close()
	wg.Wait()
	if decrypted+refused != workers*each || decrypted < workers {
		t.Errorf("%d decrypted, %d refused of %d", decrypted, refused, workers*each)
	}
}

// RewrapTo both ways between two handles from many goroutines, with both closed while calls
// are in flight: each call holds two read locks, and the two Closes wait on them. Every call
// gives a ciphertext that opens or "no unlocked key" (of this handle or the target), and all
// of them end.
func TestRewrapToFromManyGoroutines(t *testing.T) {
	k := fixture(t)
	var keys [2]*kestrove.Unlocked
	for i := range keys {
		key, err := kestrove.Unlock(k.password, k.credentials)
		if err != nil {
			t.Fatal(err)
		}
		keys[i] = key
	}
	check, err := kestrove.Unlock(k.password, k.credentials)
	if err != nil {
		t.Fatal(err)
	}
	defer check.Close()
	c := k.cases[0]
	const workers, each = 6, 4
	var wg sync.WaitGroup
	var mu sync.Mutex
	var moved [][]byte
	refused := 0
	start := make(chan struct{})
	for w := 0; w < workers; w++ {
		wg.Add(1)
		go func(w int) {
			defer wg.Done()
			<-start
			from, to := keys[w%2], keys[1-w%2]
			for i := 0; i < each; i++ {
				out, err := from.RewrapTo(to, c.ciphertext)
				mu.Lock()
				switch {
				case err == nil:
					moved = append(moved, out)
				case errors.Is(err, kestrove.ErrInvalidArgument):
					refused++
				default:
					t.Errorf("goroutine %d: %v", w, err)
				}
				mu.Unlock()
			}
		}(w)
	}
	close(start)
	for {
		mu.Lock()
		n := len(moved)
		mu.Unlock()
		if n >= workers {
			break
		}
		time.Sleep(time.Millisecond)
	}
	var closers sync.WaitGroup
	for _, key := range keys {
		closers.Add(1)
		go func(key *kestrove.Unlocked) { defer closers.Done(); key.Close() }(key)
	}
	done := make(chan struct{})
	go func() { wg.Wait(); closers.Wait(); close(done) }()
	select {
	case <-done:
	case <-time.After(2 * time.Minute):
		t.Fatal("RewrapTo and Close did not end: a lock waits on another")
	}
	if len(moved)+refused != workers*each {
		t.Errorf("%d moved, %d refused of %d", len(moved), refused, workers*each)
	}
	for _, out := range moved {
		if got, err := check.Decrypt(out); err != nil || !bytes.Equal(got, c.plaintext) {
			t.Errorf("a moved ciphertext: %x, %v", got, err)
		}
	}
}
