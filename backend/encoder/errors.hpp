// The error kinds of the local sentence encoder: reading, fetching, verifying and caching model files.
#pragma once

#include "backend/util/errors.hpp"

namespace qv {

// Any failure of the local encoder; the embeddings dispatcher wraps it into its own messages.
QV_DEFINE_ERROR(EncoderError, Error);
// A model file is malformed or holds something the reader refuses (foreign pickle code included).
QV_DEFINE_ERROR(ModelFormatError, EncoderError);
// A model file could not be fetched from the model hub.
QV_DEFINE_ERROR(ModelDownloadError, EncoderError);
// A fetched file does not match its pinned SHA-256 or size; it has been deleted.
QV_DEFINE_ERROR(ModelVerificationError, EncoderError);
// The model cache folder cannot be created or written.
QV_DEFINE_ERROR(ModelCacheError, EncoderError);

}  // namespace qv
