// The registry of named token validators: a token is accepted when any one of
// them accepts it.
//
//   std::shared_ptr<MultiValidator> registry = NewMultiValidator();
//   registry->AddValidator("issuer.json", validator);   // start-up only
//   Result<AuthenticatedUser> user = registry->ValidateCompositeJWT(ctx, token);
//
// AddValidator and RemoveValidator take no lock: they must run before the
// registry is shared with request threads. ValidateCompositeJWT only reads
// and is safe to call from many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "validation/validator_if.h"

namespace zorvik::validation {

class MultiValidator final : public Validator {
 public:
  // Stores the validator under the name, replacing one stored there before.
  void AddValidator(const std::string& name, std::shared_ptr<OIDCValidatorIf> validator);
  // Removes the validator stored under the name; an unknown name is ignored.
  void RemoveValidator(const std::string& name);

  // Tries the validators in unspecified order and returns the first success.
  // Fails with "failed to validate JWT" when none accepts the token (also when
  // the registry is empty); the validators' own reasons are not kept.
  Result<AuthenticatedUser> ValidateCompositeJWT(const Context& ctx, std::string_view token) const override;
  // On refusal, *reason is the furthest-reaching of the validators' reasons
  // (kIssuer when the registry is empty).
  Result<AuthenticatedUser> ValidateCompositeJWTWithReason(const Context& ctx, std::string_view token,
                                                           RefusalReason* reason) const override;

  size_t size() const { return validators.size(); }

 private:
  std::unordered_map<std::string, std::shared_ptr<OIDCValidatorIf>> validators;
};

// A new, empty registry.
std::shared_ptr<MultiValidator> NewMultiValidator();

}  // namespace zorvik::validation
