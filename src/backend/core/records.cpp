/*
 * Builds the comparison fingerprints and the printable texts of the resource payloads. Each
 * fingerprint joins selected settings, credentials included, with "_" and wraps them in a
 * Fingerprint, while the String methods leave the credentials out. ErrorMessage is in no
 * fingerprint, so a new error alone does not look like changed settings.
 */
#include "backend/core/records.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include "records/text_forms.h"

namespace mv::core {
namespace {

using records::FormatDuration;

std::string Join(std::initializer_list<std::string_view> parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    // A flag rather than a test for empty output keeps the separator after an empty first part:
    // {"", "b"} gives "_b".
    if (!first) out += sep;
    first = false;
    out += p;
  }
  return out;
}

}  // namespace

Fingerprint InfluxResourcePayload::UniqueCode() const {
  // TokenID is left out, so two payloads differing only there compare equal.
  return Fingerprint(Join({Host, InfluxOrgID, BucketID, BucketName, Token}, "_"));
}

std::string InfluxResourcePayload::String() const {
  return "{Host:" + Host + " InfluxOrgID:" + InfluxOrgID + " BucketName:" + BucketName +
         " BucketID:" + BucketID + " ErrorMessage:" + ErrorMessage + "}";
}

Fingerprint ElasticResourcePayload::UniqueCode() const {
  return Fingerprint(Join({CloudID, Index, Token}, "_"));
}

std::string ElasticResourcePayload::String() const {
  return "{CloudID:" + CloudID + " Index:" + Index + " ErrorMessage:" + ErrorMessage + "}";
}

// Covers only where and as whom to store; a changed Window or Compression keeps the fingerprint.
Fingerprint ArchiveStoreResourcePayload::UniqueCode() const {
  return Fingerprint(
      Join({Region, BucketName, User, UserPolicy, AccessKeyID, AccessKeySecret}, "_"));
}

std::string ArchiveStoreResourcePayload::String() const {
  return "{Version:" + Version + " Window:" + Window + " SizeByte:" + SizeByte +
         " Compression:" + Compression + " PathFlag:" + PathFlag + " PayloadFlag:" + PayloadFlag +
         " Region:" + Region + " BucketName:" + BucketName + " ErrorMessage:" + ErrorMessage + "}";
}

Fingerprint AgentLogIngestResourcePayload::UniqueCode() const {
  return Fingerprint(Join({Enabled ? "true" : "false", Version, AllowHosts, FormatDuration(Window),
                           std::to_string(SizeByte)},
                          "_"));
}

}  // namespace mv::core
