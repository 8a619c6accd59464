// Administration of the search store through a client: creating and deleting indices, and
// creating and invalidating an organisation's API key, which may only create documents in the
// organisation's indices and in the health index.
//
// No part of the agent calls these; they serve the backend's tools and tests. Each call runs on
// the caller's thread with the client's request time limit and retries nothing. Neither a
// customer token nor the key it encodes appears in any error text or log line.
#pragma once

#include <string>

#include "backend/client/elastic/client.h"
#include "base/error.h"
#include "base/task/context.h"

namespace mv::esadmin {

inline constexpr std::string_view kHealthIndexPrefix = "mv-agent-health";

base::Status CreateIndex(const elastic::Client& cl, const base::ContextPtr& ctx,
                         const std::string& index);
base::Status DeleteIndex(const elastic::Client& cl, const base::ContextPtr& ctx,
                         const std::string& index);
// The customer token: base64 of "<key id>:<key>", the form `Endpoint::Token` takes.
base::Result<std::string> CreateCustomerToken(const elastic::Client& cl,
                                              const base::ContextPtr& ctx,
                                              const std::string& org_id,
                                              const std::string& index_prefix);
base::Status DeleteCustomerToken(const elastic::Client& cl, const base::ContextPtr& ctx,
                                 const std::string& token);

// The key request body for an organisation.
std::string APIKeyRequestJSON(const std::string& org_id, const std::string& index_prefix);

}  // namespace mv::esadmin
