import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common
import Quorlan.MenubarSettings

// This build's version and date, and the update checker.
SettingsCard {
    id: card
    objectName: "updatesCard"
    property QtObject updater: null
    title: "Updates"
    icon: "arrow.triangle.2.circlepath"
    iconColor: "#30b0c7"
    bodySpacing: 12

    UpdateSettings {
        id: updates
        updater: card.updater
    }

    SettingsRow {
        label: "Version"
        Text {
            objectName: "versionText"
            text: updates.versionText
            font.pixelSize: Theme.callout
            font.family: Theme.monospace
            color: Theme.text
        }
        Text {
            objectName: "buildText"
            text: updates.buildText
            font.pixelSize: Theme.caption
            font.family: Theme.monospace
            color: Theme.secondary
        }
    }
    SettingsRow {
        label: "Built"
        Text {
            objectName: "builtText"
            text: updates.builtText
            font.pixelSize: Theme.caption
            font.family: Theme.monospace
            color: Theme.secondary
        }
    }
    SettingsRow {
        label: "Auto-Check"
        SettingsToggle {
            objectName: "autoCheckToggle"
            enabled: updates.hasFeed
            checked: updates.autoCheck
            onToggledTo: (on) => {
                updates.autoCheck = on
                checked = Qt.binding(() => updates.autoCheck)
            }
        }
    }
    RowLayout {
        Layout.fillWidth: true
        Text {
            objectName: "updateStatus"
            Layout.fillWidth: true
            text: updates.statusText
            font.pixelSize: Theme.caption
            color: Theme.secondary
            elide: Text.ElideRight
        }
        Button {
            objectName: "checkUpdatesButton"
            text: "Check for Updates"
            enabled: updates.hasFeed
            implicitHeight: 24
            font.pixelSize: Theme.callout
            onClicked: updates.checkForUpdates()
        }
    }
}
