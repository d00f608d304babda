// The registry of named token validators: a token is accepted when any one of
// them accepts it.
//
//   std::shared_ptr<MultiValidator> registry = NewMultiValidator();
//   registry->AddValidator("issuer.json", validator);
//   Result<AuthenticatedUser, Refusal> user = registry->ValidateCompositeJWT(ctx, token);
//
// The validators are held in an immutable table that a change replaces as a
// whole: a review reads the table once, without a lock, and finishes on the
// validators it read, whatever replaces them meanwhile. Changes may come from
// any thread at any time; they are serialized among themselves.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/snapshot_cell.h"
#include "validation/validator_if.h"

namespace zorvik::validation {

class MultiValidator final : public Validator {
 public:
  MultiValidator();

  // Stores the validator under the name, replacing one stored there before.
  void AddValidator(const std::string& name, std::shared_ptr<OIDCValidatorIf> validator);
  // The same, with the provider that follows the validator's key set: a token
  // that names a key the validator lacks is reported as refreshable through
  // it (ValidateCompositeJWT).
  void AddValidator(const std::string& name, std::shared_ptr<OIDCValidatorIf> validator,
                    std::shared_ptr<KeySetRefreshIf> refresh);
  // Removes the validator stored under the name; an unknown name is ignored.
  void RemoveValidator(const std::string& name);
  // The validator stored under the name, or null.
  std::shared_ptr<OIDCValidatorIf> Find(const std::string& name) const;
  // Names a configured provider: its registry name and its configured issuer.
  // While nothing is stored under that name, a token whose "iss" is that
  // issuer and that no validator accepts is refused with keys_unavailable
  // set. Start-up calls it before reviews are served.
  void ExpectProvider(const std::string& name, const std::string& issuer);

  // Tries the validators in unspecified order and returns the first success.
  // Fails with "failed to validate JWT" when none accepts the token (also when
  // the registry is empty); the validators' own texts are not kept. The
  // refusal's class is the furthest-reaching of the validators' (kIssuer when
  // the registry is empty), and it lists the followed providers whose
  // validator refused the token at the signature check and lacks the key its
  // "kid" names. It is marked keys_unavailable when the refusal is of class
  // kIssuer and the token's issuer is that of an expected provider that has
  // no validator (ExpectProvider).
  Result<AuthenticatedUser, Refusal> ValidateCompositeJWT(const Context& ctx, std::string_view token) const override;

  size_t size() const { return validators_.Load()->size(); }

 private:
  struct Entry {
    std::shared_ptr<OIDCValidatorIf> validator;
    std::shared_ptr<KeySetRefreshIf> refresh;  // null unless its provider is followed
  };
  using Table = std::unordered_map<std::string, Entry>;

  // Whether `issuer` is the configured issuer of an expected provider whose
  // name holds no validator in `table`.
  bool IssuedByMissingProvider(const Table& table, std::string_view issuer) const;

  SnapshotCell<Table> validators_;
  // (name, issuer) of the configured providers; written only before serving.
  std::vector<std::pair<std::string, std::string>> expected_;
  std::mutex write_mu_;  // one change at a time, so that none is lost
};

// A new, empty registry.
std::shared_ptr<MultiValidator> NewMultiValidator();

}  // namespace zorvik::validation
