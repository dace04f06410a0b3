import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common
import Quorlan.MenubarSettings

// Where the API answers, with its copy button, the API key and what the API offers.
SettingsCard {
    id: card
    objectName: "endpointCard"
    required property SettingsScreen screen
    title: "Endpoint"
    icon: "link"
    iconColor: Theme.green
    bodySpacing: 12

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: endpointText.implicitHeight + 16
            radius: 8
            color: Theme.tertiaryFill
            Text {
                id: endpointText
                objectName: "endpointText"
                anchors.verticalCenter: parent.verticalCenter
                x: 12
                width: parent.width - 24
                text: card.screen.endpointURL
                font.pixelSize: 13
                font.weight: Font.Medium
                font.family: Theme.monospace
                color: Theme.text
                elide: Text.ElideRight
            }
        }
        IconButton {
            objectName: "copyEndpointButton"
            side: 30
            iconSize: 12
            systemImage: card.screen.copiedEndpoint ? "checkmark" : "doc.on.doc"
            iconColor: card.screen.copiedEndpoint ? Theme.green : Theme.text
            tooltip: "Copy to clipboard"
            onClicked: card.screen.copyEndpoint()
        }
    }
    SettingsRow {
        label: "API Key"
        TextField {
            id: keyField
            objectName: "apiKeyField"
            // wide enough for a whole generated key ("mlx_" and 28 characters), and for a
            // longer typed one while the card has room
            implicitWidth: Math.min(Math.max(keyMetrics.advanceWidth, contentWidth) + leftPadding + rightPadding + 4,
                                    Math.max(180, card.width - 200))
            TextMetrics {
                id: keyMetrics
                font: keyField.font
                text: "mlx_0123456789012345678901234567"
            }
            font.family: Theme.monospace
            font.pixelSize: 12
            placeholderText: "Leave empty to disable"
            echoMode: card.screen.showApiKey ? TextInput.Normal : TextInput.Password
            text: card.screen.apiKey
            onTextEdited: card.screen.apiKey = text
        }
        IconButton {
            objectName: "showApiKeyButton"
            side: 24
            iconSize: 10
            systemImage: card.screen.showApiKey ? "eye.slash" : "eye"
            tooltip: card.screen.showApiKey ? "Hide key" : "Show key"
            onClicked: card.screen.showApiKey = !card.screen.showApiKey
        }
        IconButton {
            objectName: "generateKeyButton"
            side: 24
            iconSize: 10
            systemImage: "dice"
            tooltip: "Generate random key"
            onClicked: card.screen.generateAPIKey()
        }
    }
    Text {
        objectName: "secretsText"
        Layout.fillWidth: true
        visible: text.length > 0
        text: card.screen.secretsText
        font.pixelSize: Theme.caption
        color: Theme.tertiary
        wrapMode: Text.Wrap
    }
    Row {
        Layout.alignment: Qt.AlignHCenter
        spacing: 16
        InfoChip { icon: "checkmark.shield"; text: "OpenAI Compatible" }
        InfoChip { icon: "bolt.horizontal"; text: "Streaming" }
        InfoChip {
            objectName: "authChip"
            icon: card.screen.authRequired ? "lock" : "lock.open"
            text: card.screen.authRequired ? "Auth Required" : "No Auth"
        }
    }
}
