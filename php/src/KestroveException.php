<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/**
 * Every failure of the package: the message is what the command line prints after "Error: "
 * for the same failure; getReason() the reason's stable name ("wrong_password"), the same in
 * every interface of kestrove; getStatus() the C library's status (1: the operation failed,
 * 2: a call the interface does not allow, 3: out of memory); getCode() the reason's number.
 * Catch a subclass to act on one reason, this class to catch them all.
 */
class KestroveException extends \RuntimeException
{
    private const CLASSES = [
        1 => InternalErrorException::class,
        2 => InvalidInputException::class,
        3 => WrongPasswordException::class,
        4 => MismatchedCredentialsException::class,
        5 => BadCiphertextException::class,
        6 => CostTooHighException::class,
        7 => NoMemoryException::class,
        8 => InvalidArgumentException::class,
        9 => HandleExpiredException::class,
        10 => UnsafeHostException::class,
    ];

    private const NAMES = [
        1 => 'internal_error', 2 => 'invalid_input', 3 => 'wrong_password',
        4 => 'mismatched_credentials', 5 => 'bad_ciphertext', 6 => 'cost_too_high',
        7 => 'no_memory', 8 => 'invalid_argument', 9 => 'handle_expired', 10 => 'unsafe_host',
    ];

    /** The status a failure of this kind has when the package raises it itself. */
    protected const STATUS = 1;

    private readonly int $status;

    final public function __construct(string $message, ?int $status = null, int $reason = 1)
    {
        parent::__construct($message, $reason);
        $this->status = $status ?? static::STATUS;
    }

    /** The exception of a failure the library reported. */
    public static function of(string $message, int $status, int $reason): self
    {
        // A reason newer than this package: still a KestroveException, with its number.
        $class = self::CLASSES[$reason] ?? self::class;
        return new $class($message, $status, $reason);
    }

    /** An exception of this class's reason, raised by the package itself. */
    public static function because(string $message): static
    {
        $reason = array_search(static::class, self::CLASSES, true);
        return new static($message, null, $reason === false ? 1 : $reason);
    }

    /** The reason's stable name in snake case, as the C library's kestrove_reason_name. */
    public function getReason(): string
    {
        return self::NAMES[$this->getCode()] ?? 'internal_error';
    }

    /** The C library's status: 1, 2 or 3. */
    public function getStatus(): int
    {
        return $this->status;
    }
}
