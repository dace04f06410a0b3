import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common

// One catalogue entry: icon tile, name with its fit badge, author and counts, and at the right
// "Installed", the download's progress or the Get button.
Rectangle {
    id: card
    property string modelId
    property string modelName
    property string authorName
    property string downloadsText
    property string likesText
    property string sizeText
    property string fit: "unknown"
    property bool isInstalled: false
    property bool isDownloading: false
    property real downloadProgress: 0
    property string percentText: "0%"
    readonly property bool tooLarge: fit === "tooLarge"
    signal download()

    implicitHeight: content.implicitHeight + 20
    radius: 10
    opacity: tooLarge ? 0.6 : 1.0
    color: hover.hovered ? Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.045) : "transparent"

    HoverHandler { id: hover }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 14

        Rectangle {
            Layout.preferredWidth: 42
            Layout.preferredHeight: 42
            radius: 10
            color: card.isInstalled ? Qt.rgba(Theme.green.r, Theme.green.g, Theme.green.b, 0.1)
                                    : Qt.rgba(Theme.tertiary.r, Theme.tertiary.g, Theme.tertiary.b, 0.3 * Theme.tertiary.a)
            SysIcon {
                anchors.centerIn: parent
                name: card.isInstalled ? "checkmark.circle.fill" : "cube.transparent"
                size: 18
                color: card.isInstalled ? Theme.green : Theme.secondary
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4

            RowLayout {
                spacing: 6
                Label {
                    objectName: "catalogName"
                    text: card.modelName
                    color: Theme.text
                    font.pixelSize: Theme.body
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                    Layout.maximumWidth: Math.max(80, card.width * 0.5)
                }
                Rectangle {
                    readonly property color tint: card.fit === "recommended" ? Theme.green : Theme.red
                    visible: card.fit === "recommended" || card.fit === "tooLarge"
                    implicitWidth: badge.implicitWidth + 12
                    implicitHeight: badge.implicitHeight + 4
                    radius: height / 2
                    color: Qt.rgba(tint.r, tint.g, tint.b, 0.15)
                    Label {
                        id: badge
                        anchors.centerIn: parent
                        text: card.fit === "recommended" ? "Recommended" : "Too Large"
                        font.pixelSize: Theme.caption2
                        font.weight: Font.DemiBold
                        color: parent.tint
                    }
                }
                Item { Layout.fillWidth: true }
            }

            Row {
                spacing: 10
                Label {
                    text: card.authorName
                    font.pixelSize: Theme.caption
                    color: Theme.secondary
                }
                component Count: Row {
                    property string systemImage
                    property string text
                    spacing: 3
                    SysIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: parent.systemImage
                        size: 10
                        color: Theme.tertiary
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: parent.text
                        font.pixelSize: Theme.caption
                        color: Theme.tertiary
                    }
                }
                Count { visible: card.downloadsText.length > 0; systemImage: "arrow.down.circle.fill"; text: card.downloadsText }
                Count { visible: card.likesText.length > 0; systemImage: "heart.fill"; text: card.likesText }
                Count { visible: card.sizeText.length > 0; systemImage: "memorychip"; text: card.sizeText }
            }
        }

        Item {
            Layout.preferredWidth: Math.max(installed.implicitWidth, progressColumn.implicitWidth, getButton.implicitWidth)
            Layout.preferredHeight: 30

            Rectangle {
                id: installed
                objectName: "installedLabel"
                visible: card.isInstalled
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: installedText.implicitWidth + 16
                implicitHeight: installedText.implicitHeight + 6
                width: implicitWidth
                height: implicitHeight
                radius: height / 2
                color: Qt.rgba(Theme.green.r, Theme.green.g, Theme.green.b, 0.1)
                Label {
                    id: installedText
                    anchors.centerIn: parent
                    text: "Installed"
                    font.pixelSize: Theme.caption
                    font.weight: Font.Medium
                    color: Theme.green
                }
            }
            Column {
                id: progressColumn
                objectName: "downloadProgress"
                visible: !card.isInstalled && card.isDownloading
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 3
                Label {
                    anchors.right: parent.right
                    text: card.percentText
                    font.family: Theme.monospace
                    font.pixelSize: Theme.caption
                    color: Theme.secondary
                }
                SlimProgressBar {
                    width: 80
                    from: 0
                    to: 1
                    value: card.downloadProgress
                }
            }
            AccentButton {
                id: getButton
                objectName: "getButton"
                visible: !card.isInstalled && !card.isDownloading
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: "Get"
                systemImage: "arrow.down.to.line"
                textSize: Theme.caption
                implicitHeight: 24
                leftPadding: 10
                rightPadding: 12
                enabled: !card.tooLarge
                opacity: hover.hovered ? 1.0 : 0.8
                onClicked: card.download()
            }
        }
    }
}
