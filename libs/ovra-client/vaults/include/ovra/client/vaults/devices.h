// The device operations that seal or open envelopes: completing an
// enrollment on the new device, approving one on a manager device, and
// revoking a device. The steps that need no envelope are the account
// operations of ovra/client/enrollment.h and ovra/client/devices.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "ovra/client/client.h"
#include "ovra/client/error.h"

namespace ovra_client {

// The new device: false while the request is pending; true once it is
// approved, checked (check_enrollment), its provisioning record, if any,
// opened and installed (finish_enrollment) and the prekeys published. The
// record must be sealed to this device (Envelope "this device is not a
// recipient of the object"), signed by another active device of the
// account (Envelope, unknown signer), be of kind 5 (InvalidInput
// "provisioning kind") and read (InvalidInput "provisioning", also for
// text that is not base64). A failure before the pending request is
// cleared leaves it, so the next call repeats every step.
[[nodiscard]] Result<bool> complete_enrollment(Client& c);

// The manager device: a repeat of an approval (approval_request) that a
// sync or cloud command finished after it had failed answers with that
// finished work, once, and does nothing more, while it can still be that
// repeat (take_finished: within kRepeatWithinSecs, and the new device's
// device_mark in the own log still the one its certificate gave it; a
// revocation or certification since, by any device of the account, moves
// it). Otherwise the unfinished re-keyings of other work are tried first,
// each on its own (resume_rekey, but for this approval's own record; a
// failure stays in its record and is not this call's; another approval
// whose request still waits keeps its record). Then certifies the request in the log
// (certify_enrollment, which saves the approval's record, approval_rekey,
// beside the records of other work, before it publishes; a certificate an
// earlier attempt published, the request still waiting, is taken up
// however late and whatever came between), seals the provisioning record (kind 5) to the new
// device's key, with the account key only when `manager` is true, posts
// the approval, forgets the manager nonce and saves, then re-keys the cloud
// vault for the account's devices, the new one included, and drops the
// record (close_approval). A failure of the re-keying is reported although
// the approval stands, and leaves the record, its failure noted and its
// next automatic try due at once, for the next sync or cloud command; a
// retry of the same approval whose request is no longer listed (NotFound)
// finishes that re-keying instead when the approval stands and the record
// answers the repeat (earlier_approval), and otherwise fails NotFound with
// the id. A repeat with the other manager choice of an approval that went
// out (its certificate, its record or its finished work) fails InvalidInput
// kDeviceIdUsed: it is never approved with the choice made first.
[[nodiscard]] Result<void> approve_enrollment(Client& c, std::string_view id, bool manager);

// Revokes a device in the identity log (revoke_in_log), then re-keys the
// cloud vault for the remaining devices (cloud_rewrap_with, which trusts
// the revoked device's signature only on the entries from before the
// revocation), and drops the record of the unfinished re-keying. Returns
// the number of entries re-keyed. This device's own id fails InvalidInput
// kCannotRevokeSelf before any request. A repeat of a revocation (revocation_request) that a sync or
// cloud command finished after it had failed answers with its count, once,
// while it can still be that repeat (take_finished: within
// kRepeatWithinSecs, and the device's device_mark still the one the
// revocation gave it); any other repeat is a new revocation. The
// unfinished re-keyings of other work are tried first, each on its own
// (resume_rekey, but for this device's revocation record; a failure stays
// in its record and is not this call's; an approval whose request still
// waits keeps its record). Only this device's revocation record is dropped at the end. A
// failure after the record was saved leaves it for resume_rekey and for
// the person's repeat (revoke_in_log).
[[nodiscard]] Result<std::uint64_t> revoke_device(Client& c, std::string_view device_id, std::string_view reason);

}  // namespace ovra_client
