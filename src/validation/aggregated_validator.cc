#include "validation/aggregated_validator.h"

#include <utility>

#include "validation/validator.h"

namespace zorvik::validation {

MultiValidator::MultiValidator() : validators(std::make_shared<const Table>()) {}

void MultiValidator::AddValidator(const std::string& name, std::shared_ptr<OIDCValidatorIf> validator) {
  AddValidator(name, std::move(validator), nullptr);
}

void MultiValidator::AddValidator(const std::string& name, std::shared_ptr<OIDCValidatorIf> validator,
                                  std::shared_ptr<KeySetRefreshIf> refresh) {
  std::lock_guard<std::mutex> lock(write_mu_);
  auto next = std::make_shared<Table>(*validators.Load());
  (*next)[name] = Entry{std::move(validator), std::move(refresh)};
  validators.Store(std::move(next));
}

void MultiValidator::RemoveValidator(const std::string& name) {
  std::lock_guard<std::mutex> lock(write_mu_);
  std::shared_ptr<const Table> current = validators.Load();
  if (current->find(name) == current->end()) return;
  auto next = std::make_shared<Table>(*current);
  next->erase(name);
  validators.Store(std::move(next));
}

std::shared_ptr<OIDCValidatorIf> MultiValidator::Find(const std::string& name) const {
  std::shared_ptr<const Table> table = validators.Load();
  auto it = table->find(name);
  return it == table->end() ? nullptr : it->second.validator;
}

Result<AuthenticatedUser> MultiValidator::ValidateCompositeJWT(const Context& ctx, std::string_view token) const {
  return validate(ctx, token, nullptr, nullptr);
}

Result<AuthenticatedUser> MultiValidator::ValidateCompositeJWTWithReason(const Context& ctx, std::string_view token,
                                                                         RefusalReason* reason) const {
  return validate(ctx, token, reason, nullptr);
}

Result<AuthenticatedUser> MultiValidator::ValidateForReview(const Context& ctx, std::string_view token,
                                                            Refusal* refusal) const {
  return validate(ctx, token, &refusal->reason, refusal);
}

Result<AuthenticatedUser> MultiValidator::validate(const Context& ctx, std::string_view token, RefusalReason* reason,
                                                   Refusal* refusal) const {
  // One read of the table per review; the validators it holds stay alive
  // until the review lets go of it.
  const std::shared_ptr<const Table> table = validators.Load();
  if (table->empty()) {
    // With no validator at all, no issuer is trusted.
    if (reason != nullptr) *reason = RefusalReason::kIssuer;
    return Error{"failed to validate JWT"};
  }
  // The ID token is parsed once, whatever the number of validators.
  const PreparedIDToken prepared(token.substr(0, token.find(':')));
  RefusalReason furthest = RefusalReason::kNone;
  for (const auto& [name, entry] : *table) {
    // A refusal's message is dropped here: each validator logs its own.
    RefusalReason why = RefusalReason::kNone;
    Result<AuthenticatedUser> user =
        entry.validator->ValidatePrepared(ctx, token, prepared, reason != nullptr ? &why : nullptr);
    if (user) return user;
    if (why > furthest) furthest = why;
    if (refusal != nullptr && entry.refresh && why == RefusalReason::kSignature && !prepared.kid().empty() &&
        !entry.validator->HasKeyID(prepared.kid())) {
      refusal->kid = std::string(prepared.kid());
      refusal->refreshable.push_back(entry.refresh);
    }
  }
  if (reason != nullptr) *reason = furthest == RefusalReason::kNone ? RefusalReason::kIssuer : furthest;
  return Error{"failed to validate JWT"};
}

std::shared_ptr<MultiValidator> NewMultiValidator() { return std::make_shared<MultiValidator>(); }

}  // namespace zorvik::validation
