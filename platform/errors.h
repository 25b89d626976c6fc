// The engine's exception types: misuse, platform and stream errors.
#pragma once
#include <stdexcept>
#include <string>

namespace quarvel {

class EQVException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Errors of the byte streams and files under the codecs.
class EQVStreamError : public EQVException {
 public:
  using EQVException::EQVException;
};
class EQVReadError : public EQVStreamError {
 public:
  EQVReadError() : EQVStreamError("Stream read error") {}
  using EQVStreamError::EQVStreamError;
};
class EQVWriteError : public EQVStreamError {
 public:
  EQVWriteError() : EQVStreamError("Stream write error") {}
  using EQVStreamError::EQVStreamError;
};
class EQVFOpenError : public EQVStreamError {
 public:
  using EQVStreamError::EQVStreamError;
};
class EQVFCreateError : public EQVStreamError {
 public:
  using EQVStreamError::EQVStreamError;
};
// Input/output error of the platform (for example a temporary file that cannot be created).
class EQVInOutError : public EQVStreamError {
 public:
  using EQVStreamError::EQVStreamError;
};

}  // namespace quarvel
