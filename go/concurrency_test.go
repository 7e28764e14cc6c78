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
