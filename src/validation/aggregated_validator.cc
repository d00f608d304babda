#include "validation/aggregated_validator.h"

#include <utility>

#include "validation/validator.h"

namespace zorvik::validation {

void MultiValidator::AddValidator(const std::string& name, std::shared_ptr<OIDCValidatorIf> validator) {
  validators[name] = std::move(validator);
}

void MultiValidator::RemoveValidator(const std::string& name) { validators.erase(name); }

Result<AuthenticatedUser> MultiValidator::ValidateCompositeJWT(const Context& ctx, std::string_view token) const {
  return ValidateCompositeJWTWithReason(ctx, token, nullptr);
}

Result<AuthenticatedUser> MultiValidator::ValidateCompositeJWTWithReason(const Context& ctx, std::string_view token,
                                                                         RefusalReason* reason) const {
  if (validators.empty()) {
    // With no validator at all, no issuer is trusted.
    if (reason != nullptr) *reason = RefusalReason::kIssuer;
    return Error{"failed to validate JWT"};
  }
  // The ID token is parsed once, whatever the number of validators.
  const PreparedIDToken prepared(token.substr(0, token.find(':')));
  RefusalReason furthest = RefusalReason::kNone;
  for (const auto& [name, validator] : validators) {
    // A refusal's message is dropped here: each validator logs its own.
    RefusalReason why = RefusalReason::kNone;
    Result<AuthenticatedUser> user =
        validator->ValidatePrepared(ctx, token, prepared, reason != nullptr ? &why : nullptr);
    if (user) return user;
    if (why > furthest) furthest = why;
  }
  if (reason != nullptr) *reason = furthest == RefusalReason::kNone ? RefusalReason::kIssuer : furthest;
  return Error{"failed to validate JWT"};
}

std::shared_ptr<MultiValidator> NewMultiValidator() { return std::make_shared<MultiValidator>(); }

}  // namespace zorvik::validation
