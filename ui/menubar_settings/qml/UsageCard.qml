import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common
import Quorlan.MenubarSettings

// Tokens generated in total and per model, with the reset.
SettingsCard {
    id: card
    objectName: "usageCard"
    property alias usage: usage
    title: "Usage"
    icon: "chart.bar"
    iconColor: "#32ade6"
    bodySpacing: 12

    UsageSettings {
        id: usage
        state: Store.state
    }

    SettingsRow {
        label: "Total Tokens"
        Text {
            objectName: "totalTokens"
            text: usage.totalText
            font.pixelSize: Theme.callout
            font.family: Theme.monospace
            color: Theme.text
        }
    }
    Divider { visible: usage.modelUsage.length > 0 }
    Repeater {
        model: usage.modelUsage
        delegate: SettingsRow {
            required property var modelData
            objectName: "modelUsageRow"
            label: modelData.shortName
            Text {
                text: modelData.countText
                font.pixelSize: 12
                font.family: Theme.monospace
                color: Theme.secondary
            }
        }
    }
    RowLayout {
        Layout.fillWidth: true
        Item { Layout.fillWidth: true }
        Button {
            objectName: "resetUsageButton"
            text: "Reset"
            implicitHeight: 24
            font.pixelSize: Theme.callout
            onClicked: usage.resetTokenStats()
        }
    }
}
