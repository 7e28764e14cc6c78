// SPDX-License-Identifier: Apache-2.0

package kestrove_test

import (
	"math"
	"sort"
	"syscall"
	"testing"
	"time"

	"kestrove.dev/kestrove"
	"kestrove.dev/kestrove/internal/cfloor"
)

// A handle's decryption, per item.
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

// The same against the same loop in C, in one process: each of b.N rounds times a batch of
// decryptions through the package and a batch through a C loop (internal/cfloor), in turn and
// in alternating order, so that a busy machine slows both alike. Each batch is timed on the
// clock and in the process's CPU time (which the Go runtime's own threads add to, and which a
// machine shared with other work disturbs less). Reports the means of the rounds' ratios
// (go/c, go/c-cpu) with their standard errors (...-se), the median clock ratio, and the medians
// per item of both sides. scripts/bench_bindings.sh runs it (docs/performance.md).
func BenchmarkUnlockedDecryptAgainstC(b *testing.B) {
	const batch = 10
	k := fixture(b)
	cr := k.credentials
	ct := k.cases[0].ciphertext
	key, err := kestrove.Unlock(k.password, cr)
	if err != nil {
		b.Fatal(err)
	}
	defer key.Close()
	floor, err := cfloor.Unlock(k.password, cr.Salt, cr.Sealed, cr.Public, cr.Wrapped,
		cr.MasterPublic, ct)
	if err != nil {
		b.Fatal(err)
	}
	defer floor.Close()
	timed := func(run func() error) (time.Duration, time.Duration) {
		cpu := processCPU(b)
		start := time.Now()
		if err := run(); err != nil {
			b.Fatal(err)
		}
		return time.Since(start), processCPU(b) - cpu
	}
	goBatch := func() error {
		for i := 0; i < batch; i++ {
			if _, err := key.Decrypt(ct); err != nil {
				return err
			}
		}
		return nil
	}
	cBatch := func() error {
		_, err := floor.Loop(batch)
		return err
	}
	var ratios, cpuRatios, goTimes, cTimes []float64
	for round := 0; round < b.N; round++ {
		var g, gCPU, c, cCPU time.Duration
		if round%2 == 0 {
			g, gCPU = timed(goBatch)
			c, cCPU = timed(cBatch)
		} else {
			c, cCPU = timed(cBatch)
			g, gCPU = timed(goBatch)
		}
		ratios = append(ratios, float64(g)/float64(c))
		cpuRatios = append(cpuRatios, float64(gCPU)/float64(cCPU))
		goTimes = append(goTimes, float64(g)/batch)
		cTimes = append(cTimes, float64(c)/batch)
	}
	mean, se := meanAndError(ratios)
	b.ReportMetric(mean, "go/c")
	b.ReportMetric(se, "go/c-se")
	b.ReportMetric(median(ratios), "go/c-median")
	mean, se = meanAndError(cpuRatios)
	b.ReportMetric(mean, "go/c-cpu")
	b.ReportMetric(se, "go/c-cpu-se")
	b.ReportMetric(median(goTimes), "go-ns/item")
	b.ReportMetric(median(cTimes), "c-ns/item")
	b.ReportMetric(0, "ns/op")
}

// processCPU is the user and system time of every thread of the process.
func processCPU(b *testing.B) time.Duration {
	var usage syscall.Rusage
	if err := syscall.Getrusage(syscall.RUSAGE_SELF, &usage); err != nil {
		b.Fatal(err)
	}
	return time.Duration(usage.Utime.Nano() + usage.Stime.Nano())
}

func meanAndError(xs []float64) (float64, float64) {
	var sum, squares float64
	for _, x := range xs {
		sum += x
	}
	mean := sum / float64(len(xs))
	if len(xs) < 2 {
		return mean, 0
	}
	for _, x := range xs {
		squares += (x - mean) * (x - mean)
	}
	return mean, math.Sqrt(squares / float64(len(xs)-1) / float64(len(xs)))
}

func median(xs []float64) float64 {
	sorted := append([]float64(nil), xs...)
	sort.Float64s(sorted)
	n := len(sorted)
	if n%2 == 1 {
		return sorted[n/2]
	}
	return (sorted[n/2-1] + sorted[n/2]) / 2
}
