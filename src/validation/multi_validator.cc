#include "validation/multi_validator.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "validation/validator.h"

namespace zorvik::validation {

MultiValidator::MultiValidator() : validators_(std::make_shared<const Table>()) {}

void MultiValidator::AddValidator(const std::string& name, std::shared_ptr<OIDCValidatorIf> validator) {
  AddValidator(name, std::move(validator), nullptr);
}

void MultiValidator::AddValidator(const std::string& name, std::shared_ptr<OIDCValidatorIf> validator,
                                  std::shared_ptr<KeySetRefreshIf> refresh) {
  std::lock_guard<std::mutex> lock(write_mu_);
  auto next = std::make_shared<Table>(*validators_.Load());
  (*next)[name] = Entry{std::move(validator), std::move(refresh)};
  validators_.Store(std::move(next));
}

void MultiValidator::RemoveValidator(const std::string& name) {
  std::lock_guard<std::mutex> lock(write_mu_);
  std::shared_ptr<const Table> current = validators_.Load();
  if (current->find(name) == current->end()) return;
  auto next = std::make_shared<Table>(*current);
  next->erase(name);
  validators_.Store(std::move(next));
}

void MultiValidator::ExpectProvider(const std::string& name, const std::string& issuer) {
  expected_.emplace_back(name, issuer);
}

bool MultiValidator::IssuedByMissingProvider(const Table& table, std::string_view issuer) const {
  if (issuer.empty()) return false;
  return std::any_of(expected_.begin(), expected_.end(), [&](const auto& provider) {
    return provider.second == issuer && table.find(provider.first) == table.end();
  });
}

std::shared_ptr<OIDCValidatorIf> MultiValidator::Find(const std::string& name) const {
  std::shared_ptr<const Table> table = validators_.Load();
  auto it = table->find(name);
  return it == table->end() ? nullptr : it->second.validator;
}

Result<AuthenticatedUser, Refusal> MultiValidator::ValidateCompositeJWT(const Context& ctx,
                                                                        std::string_view token) const {
  // One read of the table per review; the validators it holds stay alive
  // until the review lets go of it.
  const std::shared_ptr<const Table> table = validators_.Load();
  constexpr std::string_view kRefused = "failed to validate JWT";
  // With no validator at all, no issuer is trusted.
  if (table->empty()) {
    Refusal refusal(RefusalReason::kIssuer, Error{std::string(kRefused)});
    if (!expected_.empty()) {
      const PreparedIDToken prepared(token.substr(0, token.find(':')));
      refusal.keys_unavailable = IssuedByMissingProvider(*table, prepared.issuer());
    }
    return refusal;
  }
  // The ID token is parsed once, whatever the number of validators.
  const PreparedIDToken prepared(token.substr(0, token.find(':')));
  // The lowest class; every refusal is at least this far.
  RefusalReason furthest = RefusalReason::kMalformed;
  std::vector<std::shared_ptr<KeySetRefreshIf>> refreshable;
  for (const auto& [name, entry] : *table) {
    Result<AuthenticatedUser, Refusal> user = entry.validator->ValidatePrepared(ctx, token, prepared);
    if (user) return user;
    // A refusal's text is dropped here: each validator logs its own.
    const RefusalReason why = user.error().reason;
    furthest = std::max(furthest, why);
    if (entry.refresh && why == RefusalReason::kSignature && !prepared.kid().empty() &&
        !entry.validator->HasKeyID(prepared.kid())) {
      refreshable.push_back(entry.refresh);
    }
  }
  Refusal refusal(furthest, Error{std::string(kRefused)});
  // Only a refusal at the issuer check can be for want of a provider.
  if (furthest == RefusalReason::kIssuer && !expected_.empty()) {
    refusal.keys_unavailable = IssuedByMissingProvider(*table, prepared.issuer());
  }
  if (!refreshable.empty()) {
    refusal.kid = std::string(prepared.kid());
    refusal.refreshable = std::move(refreshable);
  }
  return refusal;
}

std::shared_ptr<MultiValidator> NewMultiValidator() { return std::make_shared<MultiValidator>(); }

}  // namespace zorvik::validation
