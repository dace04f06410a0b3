import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common
import Quorlan.MenubarSettings

// Whether the server starts after a load, its port and bind address, and the Hub token.
SettingsCard {
    id: card
    objectName: "serverCard"
    required property SettingsScreen screen
    title: "Server"
    icon: "network"
    iconColor: "#3478f6"
    bodySpacing: 16

    SettingsRow {
        label: "API Server"
        SettingsToggle {
            objectName: "apiEnabledToggle"
            checked: card.screen.apiEnabled
            onToggledTo: (on) => card.screen.apiEnabled = on
        }
    }
    SettingsRow {
        label: "Port"
        TextField {
            id: portField
            objectName: "portField"
            implicitWidth: 80
            horizontalAlignment: Text.AlignHCenter
            font.family: Theme.monospace
            font.pixelSize: Theme.body
            inputMethodHints: Qt.ImhDigitsOnly
            text: String(card.screen.port)
            onEditingFinished: {
                card.screen.submitPort(text)
                text = Qt.binding(() => String(card.screen.port))
            }
        }
    }
    SettingsRow {
        label: "Bind Address"
        Row {
            objectName: "bindAddressPicker"
            spacing: 0
            Repeater {
                model: ["127.0.0.1", "0.0.0.0", "Custom"]
                delegate: AbstractButton {
                    id: segment
                    required property int index
                    required property string modelData
                    readonly property bool selected: card.screen.bindAddressSelection === index
                    objectName: "bindSegment" + index
                    width: 220 / 3
                    height: 24
                    hoverEnabled: true
                    onClicked: card.screen.setBindAddress(index)
                    background: Rectangle {
                        radius: 6
                        color: segment.selected ? Theme.accent : segment.hovered ? Theme.tertiaryFill : Theme.fill
                        border.width: segment.selected ? 0 : 1
                        border.color: Theme.separator
                    }
                    contentItem: Text {
                        text: segment.modelData
                        font.pixelSize: Theme.callout
                        font.weight: segment.selected ? Font.Medium : Font.Normal
                        color: segment.selected ? Theme.accentText : Theme.text
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                }
            }
        }
    }
    SettingsRow {
        label: "HF Token"
        TextField {
            objectName: "tokenField"
            implicitWidth: 200
            font.family: Theme.monospace
            font.pixelSize: Theme.body
            placeholderText: "hf_\u2026"
            echoMode: card.screen.showToken ? TextInput.Normal : TextInput.Password
            text: card.screen.hfToken
            onTextEdited: card.screen.hfToken = text
        }
        IconButton {
            objectName: "showTokenButton"
            systemImage: card.screen.showToken ? "eye.slash" : "eye"
            tooltip: card.screen.showToken ? "Hide token" : "Show token"
            onClicked: card.screen.showToken = !card.screen.showToken
        }
    }
    SettingsRow {
        label: "Custom IP"
        visible: card.screen.customIPRowVisible
        TextField {
            objectName: "customIPField"
            implicitWidth: 160
            font.family: Theme.monospace
            font.pixelSize: Theme.body
            placeholderText: "e.g. 100.64.0.1"
            text: card.screen.customIP
            onTextEdited: card.screen.customIP = text
            onAccepted: card.screen.applyCustomIP()
        }
    }
}
