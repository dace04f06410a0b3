import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common

// One running download: name and repository, the percentage, a progress bar, the bytes, the
// speed, the time left and the time elapsed.
Rectangle {
    id: card
    property string repoId
    property string modelName
    property real progress: 0
    property string percentText
    property string bytesText
    property string speedText
    property string etaText
    property string elapsedText

    implicitHeight: column.implicitHeight + 32
    radius: 12
    color: Theme.tertiaryFill

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true
                Label {
                    text: card.modelName
                    color: Theme.text
                    font.pixelSize: Theme.headline
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Label {
                    text: card.repoId
                    font.pixelSize: Theme.caption
                    color: Theme.secondary
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
            }
            Label {
                objectName: "downloadPercent"
                text: card.percentText
                font.pixelSize: Theme.title2
                font.weight: Font.DemiBold
                color: Theme.accent
            }
        }

        SlimProgressBar {
            thickness: 6
            Layout.fillWidth: true
            from: 0
            to: 1
            value: card.progress
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            Label {
                visible: card.bytesText.length > 0
                text: card.bytesText
                font.pixelSize: Theme.caption
                color: Theme.secondary
            }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "downloadSpeed"
                visible: card.speedText.length > 0
                text: card.speedText
                font.pixelSize: Theme.caption
                color: Theme.secondary
            }
            Label {
                visible: card.etaText.length > 0
                text: "\u2022"
                font.pixelSize: Theme.caption
                color: Theme.quaternary
            }
            Label {
                objectName: "downloadEta"
                visible: card.etaText.length > 0
                text: card.etaText
                font.pixelSize: Theme.caption
                color: Theme.secondary
            }
            Label {
                text: "\u2022"
                font.pixelSize: Theme.caption
                color: Theme.quaternary
            }
            Label {
                objectName: "downloadElapsed"
                text: card.elapsedText
                font.pixelSize: Theme.caption
                color: Theme.tertiary
            }
        }
    }
}
