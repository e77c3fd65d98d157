// The error kinds of the session file store. Each reports its own name; routes map the not-found
// kinds to 404.
#pragma once

#include "backend/util/errors.hpp"

namespace qv {

QV_DEFINE_ERROR(StorageError, Error);

// A record that does not exist, or an id that is not a single plain name and so names nothing.
QV_DEFINE_ERROR(RecordNotFound, StorageError);
QV_DEFINE_ERROR(SessionNotFound, RecordNotFound);
QV_DEFINE_ERROR(StreamNotFound, RecordNotFound);

// A create that found its target already there (sessions, streams, messages, sealed positions).
QV_DEFINE_ERROR(AlreadyExists, StorageError);
QV_DEFINE_ERROR(PositionAlreadySealed, AlreadyExists);

// A record handed to the store that lacks what the store needs (e.g. a session without "id").
QV_DEFINE_ERROR(InvalidRecord, StorageError);

// Stored content that is not valid JSON (a record or a journal line).
QV_DEFINE_ERROR(StorageDecodeError, StorageError);

// An encrypted file that cannot be opened: truncated, unknown version, or wrong key / corrupt.
QV_DEFINE_ERROR(EnvelopeError, StorageError);

// No master key can be had, so nothing encrypted can be read or written.
QV_DEFINE_ERROR(StorageUnavailable, StorageError);

// The file system refused an operation (permissions, full disk, ...).
QV_DEFINE_ERROR(StorageIOError, StorageError);

}  // namespace qv
