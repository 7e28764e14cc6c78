// SPDX-License-Identifier: Apache-2.0

package kestrove

import "errors"

// Reason is why an operation failed: a small, stable set, the same in every interface of
// kestrove (C, C++, Python, Node.js, PHP, the batch protocol). Values are never renumbered.
type Reason int

// The reasons, with the C library's values.
const (
	ReasonNone                  Reason = 0
	ReasonInternalError         Reason = 1
	ReasonInvalidInput          Reason = 2
	ReasonWrongPassword         Reason = 3
	ReasonMismatchedCredentials Reason = 4
	ReasonBadCiphertext         Reason = 5
	ReasonCostTooHigh           Reason = 6
	ReasonNoMemory              Reason = 7
	ReasonInvalidArgument       Reason = 8
	ReasonHandleExpired         Reason = 9
	ReasonUnsafeHost            Reason = 10
)

var reasonNames = [...]string{"none", "internal_error", "invalid_input", "wrong_password",
	"mismatched_credentials", "bad_ciphertext", "cost_too_high", "no_memory", "invalid_argument",
	"handle_expired", "unsafe_host"}

// String is the reason's stable name in snake case ("wrong_password"), as the C library's
// kestrove_reason_name gives it; a value newer than this package is "internal_error".
func (r Reason) String() string {
	if r < 0 || int(r) >= len(reasonNames) {
		return "internal_error"
	}
	return reasonNames[r]
}

// One sentinel per reason, for errors.Is: every *Error matches the sentinel of its reason.
var (
	// ErrInternal: libcrypto or the random source failed (rare).
	ErrInternal = errors.New("kestrove: internal_error")
	// ErrInvalidInput: a value's encoding, size or form is wrong: bad base64url, a key too
	// large or too short, an even modulus, an unreadable hash, a record without a value.
	ErrInvalidInput = errors.New("kestrove: invalid_input")
	// ErrWrongPassword: the password does not open the sealed key.
	ErrWrongPassword = errors.New("kestrove: wrong_password")
	// ErrMismatchedCredentials: the password opens the seal, but the wrapped master key or the
	// master public key do not belong to it.
	ErrMismatchedCredentials = errors.New("kestrove: mismatched_credentials")
	// ErrBadCiphertext: the ciphertext does not decrypt under the master key; one reason for
	// every way it fails, with no detail.
	ErrBadCiphertext = errors.New("kestrove: bad_ciphertext")
	// ErrCostTooHigh: a hash's cost is above the limit CheckPassLimited was given; nothing was
	// computed.
	ErrCostTooHigh = errors.New("kestrove: cost_too_high")
	// ErrNoMemory: memory ran out.
	ErrNoMemory = errors.New("kestrove: no_memory")
	// ErrInvalidArgument: a call the interface does not allow: an *Unlocked used after Close,
	// or one not made by Unlock.
	ErrInvalidArgument = errors.New("kestrove: invalid_argument")
	// ErrHandleExpired: an *Unlocked reached one of its limits and its key was wiped: unlock
	// again from the credentials.
	ErrHandleExpired = errors.New("kestrove: handle_expired")
	// ErrUnsafeHost: no longer returned. Builds of 0.4 before the library carried its own
	// libcrypto gave it for a process with hooks in libcrypto; the reason stays reserved.
	ErrUnsafeHost = errors.New("kestrove: unsafe_host")
)

var sentinels = [...]error{nil, ErrInternal, ErrInvalidInput, ErrWrongPassword,
	ErrMismatchedCredentials, ErrBadCiphertext, ErrCostTooHigh, ErrNoMemory,
	ErrInvalidArgument, ErrHandleExpired, ErrUnsafeHost}

// Error is every failure the package returns: the reason, the C library's status (1: the
// operation failed, 2: a call the interface does not allow, 3: out of memory) and the message,
// which for a failed operation is what the command line prints after "Error: ". Get it with
// errors.As; test the reason with errors.Is against the sentinels (ErrWrongPassword, ...).
type Error struct {
	Reason  Reason
	Status  int
	Message string
}

// Error is the message alone, as the command line prints it after "Error: ".
func (e *Error) Error() string { return e.Message }

// Unwrap gives the sentinel of the error's reason, so that errors.Is(err, ErrWrongPassword)
// holds for a wrong password.
func (e *Error) Unwrap() error {
	if e.Reason <= ReasonNone || int(e.Reason) >= len(sentinels) {
		return ErrInternal
	}
	return sentinels[e.Reason]
}

// The statuses of the C library, for errors the package makes itself.
const (
	statusFailed          = 1
	statusInvalidArgument = 2
	statusNoMemory        = 3
)

func invalidInput(message string) error {
	return &Error{Reason: ReasonInvalidInput, Status: statusFailed, Message: message}
}

func invalidArgument(message string) error {
	return &Error{Reason: ReasonInvalidArgument, Status: statusInvalidArgument, Message: message}
}

func errNoMemory() error {
	return &Error{Reason: ReasonNoMemory, Status: statusNoMemory, Message: "out of memory"}
}
