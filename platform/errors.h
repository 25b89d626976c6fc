// The engine's exception types: misuse, platform and stream errors.
#pragma once
#include <stdexcept>
#include <string>

#include "platform/export.h"

namespace quarvel {

class QUARVEL_EXPORT EQVException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Errors of the byte streams and files under the codecs.
class QUARVEL_EXPORT EQVStreamError : public EQVException {
 public:
  using EQVException::EQVException;
};
class QUARVEL_EXPORT EQVReadError : public EQVStreamError {
 public:
  EQVReadError() : EQVStreamError("Stream read error") {}
  using EQVStreamError::EQVStreamError;
};
class QUARVEL_EXPORT EQVWriteError : public EQVStreamError {
 public:
  EQVWriteError() : EQVStreamError("Stream write error") {}
  using EQVStreamError::EQVStreamError;
};
class QUARVEL_EXPORT EQVFOpenError : public EQVStreamError {
 public:
  using EQVStreamError::EQVStreamError;
};
class QUARVEL_EXPORT EQVFCreateError : public EQVStreamError {
 public:
  using EQVStreamError::EQVStreamError;
};
// Input/output error of the platform (for example a temporary file that cannot be created).
class QUARVEL_EXPORT EQVInOutError : public EQVStreamError {
 public:
  using EQVStreamError::EQVStreamError;
};

}  // namespace quarvel
