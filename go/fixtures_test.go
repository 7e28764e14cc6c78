// SPDX-License-Identifier: Apache-2.0

package kestrove_test

import (
	"bufio"
	"encoding/hex"
	"os"
	"path/filepath"
	"strings"
	"sync"
	"testing"

	"kestrove.dev/kestrove"
)

// The known-answer credentials of tests/fixtures/decrypt_kat.txt (made with an independent
// implementation), so that most tests need no key generation.
type katCase struct {
	name       string
	ciphertext []byte
	plaintext  []byte
}

type katFixture struct {
	password    []byte
	credentials kestrove.Credentials
	cases       []katCase
	userB       []byte // user B's public key, from user_b_key.txt: a uPub no one here holds
}

var (
	katOnce sync.Once
	kat     katFixture
	katErr  error
)

// fixturesDir is $KESTROVE_FIXTURES, or the source tree's tests/fixtures.
func fixturesDir() string {
	if dir := os.Getenv("KESTROVE_FIXTURES"); dir != "" {
		return dir
	}
	return filepath.Join("..", "tests", "fixtures")
}

// records reads a fixture file: name=value lines, '#' comments, records split by blank lines.
func records(path string) ([]map[string]string, error) {
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	var out []map[string]string
	current := map[string]string{}
	scanner := bufio.NewScanner(f)
	scanner.Buffer(make([]byte, 1<<16), 1<<20)
	for scanner.Scan() {
		line := scanner.Text()
		switch {
		case strings.HasPrefix(line, "#"):
		case line == "":
			if len(current) > 0 {
				out = append(out, current)
				current = map[string]string{}
			}
		default:
			name, value, _ := strings.Cut(line, "=")
			current[name] = value
		}
	}
	if len(current) > 0 {
		out = append(out, current)
	}
	return out, scanner.Err()
}

func loadKat() (katFixture, error) {
	var k katFixture
	recs, err := records(filepath.Join(fixturesDir(), "decrypt_kat.txt"))
	if err != nil {
		return k, err
	}
	if k.password, err = hex.DecodeString(recs[0]["password"]); err != nil {
		return k, err
	}
	if k.credentials, err = kestrove.FromCLI(recs[0]); err != nil {
		return k, err
	}
	for _, r := range recs[1:] {
		c := katCase{name: r["name"]}
		if c.ciphertext, err = kestrove.FromBase64URL(r["ciphertext"]); err != nil {
			return k, err
		}
		if c.plaintext, err = hex.DecodeString(r["plaintext"]); err != nil {
			return k, err
		}
		k.cases = append(k.cases, c)
	}
	keys, err := records(filepath.Join(fixturesDir(), "user_b_key.txt"))
	if err != nil {
		return k, err
	}
	k.userB, err = hex.DecodeString(keys[0]["n"])
	return k, err
}

func fixture(tb testing.TB) katFixture {
	tb.Helper()
	katOnce.Do(func() { kat, katErr = loadKat() })
	if katErr != nil {
		tb.Fatalf("reading the fixtures in %s: %v", fixturesDir(), katErr)
	}
	return kat
}

// A user made here, holding a master key made here: one key generation per test process.
type madeFixture struct {
	user        kestrove.NewUserResult
	master      kestrove.SetupResult
	credentials kestrove.Credentials
}

var (
	madeOnce sync.Once
	made     madeFixture
	madeErr  error
)

const madePassword = "alice secret"

func madeHere(tb testing.TB) madeFixture {
	tb.Helper()
	madeOnce.Do(func() {
		if made.user, madeErr = kestrove.NewUser([]byte(madePassword)); madeErr != nil {
			return
		}
		if made.master, madeErr = kestrove.Setup(made.user.Public); madeErr != nil {
			return
		}
		made.credentials = kestrove.CredentialsOf(made.user, made.master)
	})
	if madeErr != nil {
		tb.Fatal(madeErr)
	}
	return made
}
