import QtQuick
import QtQuick.Layouts
import Quorlan.Common
import Quorlan.MenubarSettings

// The newest requests to the API: time, streamed or not, tokens and latency.
SettingsCard {
    id: card
    objectName: "requestLogCard"
    required property UsageSettings usage
    title: "API Request Log"
    icon: "list.bullet.rectangle"
    iconColor: "#5856d6"
    bodySpacing: 4

    Repeater {
        model: card.usage.requestLog
        delegate: RowLayout {
            required property var modelData
            objectName: "requestLogRow"
            Layout.fillWidth: true
            Layout.topMargin: 2
            Layout.bottomMargin: 2
            spacing: 8
            Text {
                Layout.preferredWidth: 70
                text: modelData.time
                font.pixelSize: 10
                font.family: Theme.monospace
                color: Theme.tertiary
            }
            Text {
                Layout.preferredWidth: 28
                horizontalAlignment: Text.AlignHCenter
                text: modelData.kind
                font.pixelSize: 9
                font.bold: true
                font.family: Theme.monospace
                color: modelData.kind === "SSE" ? "#3478f6" : Theme.green
            }
            Text {
                text: modelData.tokensText
                font.pixelSize: 10
                font.family: Theme.monospace
                color: Theme.secondary
            }
            Item { Layout.fillWidth: true }
            Text {
                text: modelData.latencyText
                font.pixelSize: 10
                font.family: Theme.monospace
                color: Theme.tertiary
            }
        }
    }
}
