// SPDX-License-Identifier: Apache-2.0

package kestrove_test

import (
	"testing"

	"kestrove.dev/kestrove"
)

// A handle's decryption, per item: scripts/bench_bindings.sh runs it interleaved with the same
// loop in C and in PHP (docs/performance.md).
func BenchmarkUnlockedDecrypt(b *testing.B) {
	k := fixture(b)
	key, err := kestrove.Unlock(k.password, k.credentials)
	if err != nil {
		b.Fatal(err)
	}
	defer key.Close()
	ct := k.cases[0].ciphertext
	b.ResetTimer()
	for i := 0; i < b.N; i++ {
		if _, err := key.Decrypt(ct); err != nil {
			b.Fatal(err)
		}
	}
}
