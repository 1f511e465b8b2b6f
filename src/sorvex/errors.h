#pragma once
// Error kinds of sorvex. Which kind an operation raises decides whether a loop
// pass, a run of the EMS or the whole process ends, so keep them apart.

#include <stdexcept>
#include <string>

namespace sorvex {

// Base of every failure the system raises on purpose.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A general runtime failure.
class RuntimeError : public Error {
 public:
  using Error::Error;
};

// An argument outside its allowed values.
class ValueError : public Error {
 public:
  using Error::Error;
};

// A wrong type of argument.
class TypeError : public Error {
 public:
  using Error::Error;
};

// A member that a derived class must supply and does not.
class NotImplementedError : public Error {
 public:
  using Error::Error;
  NotImplementedError() : Error("") {}
};

// A division by zero (for example a rounding step of 0 s).
class ZeroDivisionError : public Error {
 public:
  using Error::Error;
};

// The link to nymea failed as a link: a connection lost or refused after the first one,
// or no reply within the reply time-out. The hub ends the run on it (and reconnects).
class NymeaLinkError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// nymea answered, but not in a usable way: an error status, a malformed reply or one
// without its key. Whatever nymea answers ends at most the run, never the process, so it
// is a kind of link failure and every place that rebuilds the run on a lost link rebuilds
// it on a bad reply too.
class NymeaReplyError : public NymeaLinkError {
 public:
  using NymeaLinkError::NymeaLinkError;
};

// A missing key in a mapping.
class KeyError : public Error {
 public:
  using Error::Error;
};

// A record that cannot be built from its input.
class ValidationError : public Error {
 public:
  using Error::Error;
};

// A broken precondition. Thrown, never assert()ed, so that the caller decides.
class AssertionError : public Error {
 public:
  using Error::Error;
  AssertionError() : Error("") {}
};

// A configured thing that nymea does not know (any more).
class ThingNotFoundError : public Error {
 public:
  using Error::Error;
};

// The configured device set changed; the run has to be rebuilt.
class DeviceAddedRemovedError : public Error {
 public:
  using Error::Error;
};

// The nymea daemon could not be reached at all (nothing listens on the port).
class ConnectionRefused : public Error {
 public:
  using Error::Error;
};

// nymea's TLS listener could not be trusted or did not complete the TLS handshake: its
// certificate does not match the configured fingerprint, is not issued by the configured
// authority or not for the host, or the peer does not speak TLS. Nothing was sent to it.
// A refused connection, retried the same way; the text says what did not match.
class TlsHandshakeError : public ConnectionRefused {
 public:
  using ConnectionRefused::ConnectionRefused;
};

// Requests the end of the process with an exit status. Deliberately not a
// std::exception, so that no "catch any error" block swallows it.
struct ExitRequest {
  int code = 0;
};

// The user interrupted the process (Ctrl-C, SIGTERM). Not a std::exception either.
struct Interrupted {};

}  // namespace sorvex
