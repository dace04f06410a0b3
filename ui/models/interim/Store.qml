pragma Singleton
import QtQuick

// Stand-in for the shared store until the common module is in this tree.
QtObject {
    property QtObject state: typeof appState !== "undefined" ? appState : null
    property QtObject app: typeof quorlan !== "undefined" ? quorlan : null
    property QtObject engine: app ? app.engine : null
    property QtObject server: app ? app.server : null
    property QtObject modelManager: app ? app.modelManager : null
}
