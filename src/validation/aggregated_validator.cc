#include "validation/aggregated_validator.h"

#include <utility>

namespace zorvik::validation {

void MultiValidator::AddValidator(const std::string& name, std::shared_ptr<OIDCValidatorIf> validator) {
  validators[name] = std::move(validator);
}

void MultiValidator::RemoveValidator(const std::string& name) { validators.erase(name); }

Result<AuthenticatedUser> MultiValidator::ValidateCompositeJWT(const Context& ctx, std::string_view token) const {
  for (const auto& [name, validator] : validators) {
    // A refusal is dropped here: each validator logs its own reason.
    Result<AuthenticatedUser> user = validator->ValidateCompositeJWT(ctx, token);
    if (user) return user;
  }
  return Error{"failed to validate JWT"};
}

std::shared_ptr<MultiValidator> NewMultiValidator() { return std::make_shared<MultiValidator>(); }

}  // namespace zorvik::validation
