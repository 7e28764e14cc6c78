// SPDX-License-Identifier: Apache-2.0

package kestrove_test

import (
	"os"
	"os/exec"
	"regexp"
	"strings"
	"testing"

	"kestrove.dev/kestrove"
)

// cliTool is the kestrove command named by $KESTROVE_BINARY; without it the test skips, or
// fails where $KESTROVE_REQUIRE_TEST_TOOLS asks for every test to run.
func cliTool(t *testing.T) string {
	t.Helper()
	binary := os.Getenv("KESTROVE_BINARY")
	if binary == "" {
		if regexp.MustCompile(`(?i)^(1|on|true|yes)$`).MatchString(
			os.Getenv("KESTROVE_REQUIRE_TEST_TOOLS")) {
			t.Fatal("KESTROVE_BINARY is not set (the kestrove command)")
		}
		t.Skip("KESTROVE_BINARY is not set (the kestrove command)")
	}
	return binary
}

// cli runs the command and gives its output lines. Failures print "Error: ..." with status 0.
func cli(t *testing.T, binary string, args ...string) []string {
	t.Helper()
	out, err := exec.Command(binary, args...).Output()
	if err != nil {
		t.Fatalf("kestrove %s: %v", strings.Join(args, " "), err)
	}
	return strings.Split(strings.TrimSuffix(string(out), "\n"), "\n")
}

func credentialArgs(row map[string]string) []string {
	return []string{"-uSalt", row["uSalt"], "-uPri", row["uPri"], "-uPub", row["uPub"],
		"-umPri", row["umPri"], "-mPub", row["mPub"]}
}

// Values the command line made, opened here; values made here, opened by the command line;
// and a failure's message, the command line's error line.
func TestValuesCrossTheCommandLine(t *testing.T) {
	binary := cliTool(t)
	m := madeHere(t)

	made := cli(t, binary, "-mode", "newUser", "-uPass", "carol secret")
	master := cli(t, binary, "-mode", "setup", "-uPub", made[1])
	ct := cli(t, binary, "-mode", "encrypt", "-mPub", master[1], "-data", "from the command line")
	carol, err := kestrove.FromCLI(map[string]string{"uPri": made[0], "uPub": made[1],
		"uSalt": made[2], "umPri": master[0], "mPub": master[1]})
	if err != nil {
		t.Fatal(err)
	}
	raw, err := kestrove.FromBase64URL(ct[0])
	if err != nil {
		t.Fatal(err)
	}
	key, err := kestrove.Unlock([]byte("carol secret"), carol)
	if err != nil {
		t.Fatal(err)
	}
	defer key.Close()
	if got, err := key.Decrypt(raw); err != nil || string(got) != "from the command line" {
		t.Errorf("Decrypt of the command line's ciphertext = %q, %v", got, err)
	}
	if ok, err := kestrove.CheckPass([]byte("carol secret"), made[3]); !ok || err != nil {
		t.Errorf("CheckPass of the command line's hash = %v, %v", ok, err)
	}

	// Made here: Alice's ciphertext and new seal, a wrap of her master key for Carol.
	row := m.credentials.ToCLI()
	mine, err := kestrove.Encrypt(m.master.MasterPublic, []byte("from Go"))
	if err != nil {
		t.Fatal(err)
	}
	mineText := kestrove.ToBase64URL(mine)
	want := func(what string, got []string, line string) {
		t.Helper()
		if len(got) != 1 || got[0] != line {
			t.Errorf("%s: the command line printed %q, want %q", what, got, line)
		}
	}
	want("decrypt", cli(t, binary, append(append([]string{"-mode", "decrypt", "-uPass",
		madePassword}, credentialArgs(row)...), "-data", mineText)...), "from Go")
	want("checkPass", cli(t, binary, "-mode", "checkPass", "-uPass", madePassword, "-pHash",
		m.user.Hash), "true")
	forCarol, err := kestrove.Authorise([]byte(madePassword), m.credentials, carol.Public)
	if err != nil {
		t.Fatal(err)
	}
	carolRow := carol.ToCLI()
	carolRow["umPri"], carolRow["mPub"] = kestrove.ToBase64URL(forCarol), row["mPub"]
	want("decrypt by Carol", cli(t, binary, append(append([]string{"-mode", "decrypt", "-uPass",
		"carol secret"}, credentialArgs(carolRow)...), "-data", mineText)...), "from Go")
	changed, err := kestrove.ChangePass([]byte("carol secret"), []byte("carol new"), carol)
	if err != nil {
		t.Fatal(err)
	}
	for name, value := range changed.ToCLI() {
		carolRow[name] = value
	}
	want("decrypt after a change made here", cli(t, binary, append(append([]string{"-mode",
		"decrypt", "-uPass", "carol new"}, credentialArgs(carolRow)...), "-data", mineText)...),
		"from Go")
	want("checkPass of a hash made here", cli(t, binary, "-mode", "checkPass", "-uPass",
		"carol new", "-pHash", changed.Hash), "true")

	// The same failures, the same text.
	line := cli(t, binary, append(append([]string{"-mode", "decrypt", "-uPass", "wrong"},
		credentialArgs(row)...), "-data", mineText)...)
	_, err = kestrove.Decrypt([]byte("wrong"), m.credentials, mine)
	want("wrong password", line, "Error: "+err.Error())
	line = cli(t, binary, "-mode", "checkPass", "-uPass", "x", "-pHash", "$2a$99$"+
		strings.Repeat("a", 53))
	_, err = kestrove.CheckPass([]byte("x"), "$2a$99$"+strings.Repeat("a", 53))
	want("unreadable hash", line, "Error: "+err.Error())
	line = cli(t, binary, "-mode", "encrypt", "-mPub", "A", "-data", "x")
	_, err = kestrove.FromBase64URL("A")
	want("base64url", line, "Error: "+err.Error())
}
