<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/** Anything holding a user's own stored values: Credentials, NewUserResult. */
interface UserRecord
{
    /** uSalt */
    public function salt(): string;

    /** uPri */
    public function sealed(): string;

    /** uPub */
    public function publicKey(): string;
}
