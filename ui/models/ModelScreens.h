// The model screens for QML: the view-model types under "Quorlan.Models 1.0" and the screens'
// QML files under qrc:/ui/models/.
#pragma once

#include <QUrl>

namespace quorlan::models {

// Registers the view-model types (once per process).
void registerModelScreenTypes();

// The screens' root QML files.
QUrl modelListViewUrl();
QUrl browseModelsViewUrl();
QUrl downloadsViewUrl();

}  // namespace quorlan::models
