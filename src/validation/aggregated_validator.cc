#include "validation/aggregated_validator.h"

#include <utility>

#include "validation/validator.h"

namespace zorvik::validation {

void MultiValidator::AddValidator(const std::string& name, std::shared_ptr<OIDCValidatorIf> validator) {
  validators[name] = std::move(validator);
}

void MultiValidator::RemoveValidator(const std::string& name) { validators.erase(name); }

Result<AuthenticatedUser> MultiValidator::ValidateCompositeJWT(const Context& ctx, std::string_view token) const {
  if (validators.empty()) return Error{"failed to validate JWT"};
  // The ID token is parsed once, whatever the number of validators.
  const PreparedIDToken prepared(token.substr(0, token.find(':')));
  for (const auto& [name, validator] : validators) {
    // A refusal is dropped here: each validator logs its own reason.
    Result<AuthenticatedUser> user = validator->ValidatePrepared(ctx, token, prepared);
    if (user) return user;
  }
  return Error{"failed to validate JWT"};
}

std::shared_ptr<MultiValidator> NewMultiValidator() { return std::make_shared<MultiValidator>(); }

}  // namespace zorvik::validation
