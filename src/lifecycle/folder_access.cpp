// The setup step's decision for each folder it finds, the same on every platform.
#include "lifecycle/folder_access.h"

namespace kelvo {

folderStep decideFolderStep(const folderFacts& facts) {
  if (!facts.exists) return folderStep::create;
  // A link is refused whoever owns it: setting rules on it would set them on whatever it points to.
  if (facts.isLink) return folderStep::refuse;
  // An owner may always rewrite the rules: a folder a user made before the install must change hands.
  return facts.ownedByAdministrators ? folderStep::keep : folderStep::takeOver;
}

}  // namespace kelvo
