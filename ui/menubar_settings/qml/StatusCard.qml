import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common
import Quorlan.MenubarSettings

// The loaded model and its speed, and the start-up options.
SettingsCard {
    id: card
    objectName: "statusCard"
    title: "Status"
    icon: "gauge.with.dots.needle.33percent"
    iconColor: Theme.orange
    bodySpacing: 12

    StatusSettings {
        id: status
        state: Store.state
    }

    SettingsRow {
        label: "Active Model"
        Text {
            objectName: "activeModelText"
            text: status.activeModelText
            font.pixelSize: Theme.callout
            font.family: status.hasActiveModel ? Theme.monospace : Qt.application.font.family
            color: status.hasActiveModel ? Theme.text : Theme.tertiary
        }
    }
    SettingsRow {
        label: "Speed"
        visible: status.hasSpeed
        Text {
            objectName: "speedText"
            text: status.speedText
            font.pixelSize: Theme.callout
            font.family: Theme.monospace
            color: Theme.text
        }
    }
    SettingsRow {
        label: "Auto-Load"
        ComboBox {
            objectName: "autoLoadPicker"
            implicitWidth: 180
            font.pixelSize: Theme.callout
            model: status.autoLoadEntries
            currentIndex: status.autoLoadIndex
            displayText: status.autoLoadText
            onActivated: (entry) => status.chooseAutoLoad(entry)
        }
    }
    SettingsRow {
        label: "Launch at Login"
        SettingsToggle {
            objectName: "launchAtLoginToggle"
            checked: status.launchAtLogin
            onToggledTo: (on) => {
                status.launchAtLogin = on
                checked = Qt.binding(() => status.launchAtLogin)
            }
        }
    }
    SettingsRow {
        label: "Menu Bar Only"
        SettingsToggle {
            objectName: "menuBarOnlyToggle"
            checked: status.menuBarOnly
            onToggledTo: (on) => status.menuBarOnly = on
        }
    }
    SettingsRow {
        label: "Cache"
        Text {
            text: status.cacheText
            font.pixelSize: 12
            font.family: Theme.monospace
            color: Theme.secondary
        }
    }
}
