import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Quorlan.Common
import Quorlan.Main

// The Chat section: the active conversation, the input bar and the conversation controls;
// without a loaded model, a way to the Models section.
Item {
    id: root
    objectName: "chatView"
    property QtObject engine: null
    readonly property alias controller: chat

    ChatController {
        id: chat
        state: Store.state
        engine: root.engine
    }

    Component.onCompleted: {
        // the input takes the focus, unless it is in the sidebar, whose keys move through the
        // sections (asked of the parent: this item is only just becoming part of the window)
        const w = root.parent ? root.parent.Window.window : null
        let inSidebar = false
        for (let item = w ? w.activeFocusItem : null; item; item = item.parent)
            if (item.objectName === "sidebarList")
                inSidebar = true
        if (!inSidebar)
            input.forceActiveFocus()
        chat.appeared()
        list.ready = true
    }

    // ---- header with the title and the conversation controls ----
    ScreenHeader {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        title: "Chat"

        Row {
            id: toolbar
            objectName: "chatToolbar"
            visible: chat.hasModel
            spacing: 8

            ToolbarButton {
                id: historyButton
                objectName: "conversationsButton"
                systemImage: "clock.arrow.circlepath"
                tooltip: "Conversations"
                onClicked: conversationsMenu.popup(historyButton, 0, historyButton.height + 4)

                Menu {
                    id: conversationsMenu
                    objectName: "conversationsMenu"
                    MenuItem {
                        text: "New Chat"
                        onTriggered: chat.newConversation()
                    }
                    MenuSeparator {
                        visible: chat.conversations.length > 0
                        height: visible ? implicitHeight : 0
                    }
                    Instantiator {
                        model: chat.conversations
                        delegate: MenuItem {
                            id: entry
                            required property var modelData
                            text: modelData.title
                            onTriggered: chat.selectConversation(modelData.id)
                            contentItem: RowLayout {
                                spacing: 8
                                Label {
                                    text: entry.text
                                    elide: Text.ElideRight
                                    color: entry.highlighted ? Theme.accentText : Theme.text
                                    Layout.fillWidth: true
                                    Layout.maximumWidth: 320
                                }
                                SysIcon {
                                    visible: entry.modelData.active
                                    name: "checkmark"
                                    size: 12
                                    color: entry.highlighted ? Theme.accentText : Theme.text
                                }
                            }
                        }
                        onObjectAdded: (index, object) => conversationsMenu.insertItem(index + 2, object)
                        onObjectRemoved: (index, object) => conversationsMenu.removeItem(object)
                    }
                }
            }

            ToolbarButton {
                objectName: "newChatButton"
                systemImage: "square.and.pencil"
                tooltip: "New Chat"
                onClicked: chat.newConversation()
            }

            ToolbarButton {
                id: exportButton
                objectName: "exportButton"
                systemImage: "square.and.arrow.up"
                tooltip: "Export conversation"
                enabled: chat.hasMessages
                onClicked: exportMenu.popup(exportButton, 0, exportButton.height + 4)

                Menu {
                    id: exportMenu
                    MenuItem {
                        text: "Export as Markdown"
                        onTriggered: chat.showExportDialog(false)
                    }
                    MenuItem {
                        text: "Export as JSON"
                        onTriggered: chat.showExportDialog(true)
                    }
                }
            }

            ToolbarButton {
                objectName: "deleteButton"
                systemImage: "trash"
                tooltip: "Delete conversation"
                enabled: chat.hasActiveConversation && chat.hasMessages
                onClicked: chat.deleteConversation()
            }
        }

    }

    Shortcut {
        sequence: "Ctrl+N"
        enabled: chat.hasModel
        onActivated: chat.newConversation()
    }

    // ---- without a model ----
    Column {
        objectName: "noModelView"
        visible: !chat.hasModel
        anchors.centerIn: parent
        anchors.verticalCenterOffset: header.height / 2
        spacing: 16

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 80
            height: 80
            radius: 40
            color: Theme.tertiaryFill
            SysIcon {
                anchors.centerIn: parent
                name: "bubble.left.and.text.bubble.right"
                size: 32
                color: Theme.secondary
            }
        }
        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 6
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "No Model Loaded"
                color: Theme.text
                font.pixelSize: Theme.title3
                font.weight: Font.DemiBold
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Load a model from the Models tab\nto start chatting."
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: Theme.callout
                color: Theme.secondary
            }
        }
        ProminentButton {
            objectName: "goToModelsButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 140
            large: true
            text: "Go to Models"
            onClicked: chat.goToModels()
        }
    }

    // ---- the conversation ----
    ColumnLayout {
        visible: chat.hasModel
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        spacing: 0

        ListView {
            id: list
            objectName: "messageList"
            property bool ready: false
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 16
            topMargin: 16
            bottomMargin: 16
            boundsBehavior: Flickable.StopAtBounds
            model: chat.messages
            cacheBuffer: 2000
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            header: Item {
                width: list.width
                height: chat.hasMessages ? 0 : greeting.implicitHeight + 56
                visible: !chat.hasMessages

                ColumnLayout {
                    id: greeting
                    objectName: "greeting"
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.top: parent.top
                    anchors.topMargin: 48
                    width: Math.min(400, list.width - 40)
                    spacing: 10

                    SysIcon {
                        Layout.alignment: Qt.AlignHCenter
                        name: "brain"
                        size: 36
                        color: Theme.secondary
                    }
                    Label {
                        objectName: "greetingName"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.maximumWidth: greeting.width
                        text: chat.greetingName
                        color: Theme.text
                        elide: Text.ElideMiddle
                        font.pixelSize: Theme.title
                        font.weight: Font.DemiBold
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: "How can I help you today?"
                        font.pixelSize: Theme.callout
                        color: Theme.secondary
                    }
                    FlowLayout {
                        objectName: "suggestions"
                        spacing: 8
                        Layout.fillWidth: true
                        Layout.preferredHeight: implicitHeight
                        Layout.topMargin: 6
                        Repeater {
                            model: chat.suggestions
                            delegate: Button {
                                required property string modelData
                                text: modelData
                                font.pixelSize: Theme.caption
                                padding: 6
                                leftPadding: 10
                                rightPadding: 10
                                onClicked: chat.sendSuggestion(modelData)
                            }
                        }
                    }
                }
            }

            delegate: ChatBubble {
                width: list.width
            }

            footer: Item {
                width: list.width
                height: chat.showTypingRow ? typing.implicitHeight + 16 : 0
                visible: chat.showTypingRow
                TypingIndicator {
                    id: typing
                    anchors.left: parent.left
                    anchors.leftMargin: 20
                    anchors.bottom: parent.bottom
                }
            }

            // every change of the message count scrolls to the last message
            onCountChanged: if (ready) Qt.callLater(scrollToEnd)
            function scrollToEnd() {
                if (count === 0)
                    return
                const from = contentY
                positionViewAtIndex(count - 1, ListView.End)
                const to = contentY
                contentY = from
                scroll.from = from
                scroll.to = to
                scroll.restart()
            }
            NumberAnimation {
                id: scroll
                target: list
                property: "contentY"
                duration: 200
                easing.type: Easing.OutCubic
            }
        }

        // ---- input bar ----
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: bar.implicitHeight + 20
            color: Theme.fill

            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                height: 1
                color: Theme.separator
            }

            RowLayout {
                id: bar
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 12
                anchors.topMargin: 10
                anchors.bottomMargin: 10
                spacing: 10

                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: field.height + 2
                    radius: 10
                    color: Theme.base
                    border.color: input.activeFocus ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.6) : Theme.separator

                    ScrollView {
                        id: field
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        // one to five lines, then it scrolls
                        height: Math.min(input.implicitHeight, input.lineHeight * 5 + input.topPadding + input.bottomPadding)
                        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                        TextArea {
                            id: input
                            objectName: "messageInput"
                            readonly property real lineHeight: fontMetrics.lineSpacing
                            placeholderText: "Message\u2026"
                            wrapMode: TextEdit.Wrap
                            font.pixelSize: Theme.body
                            color: Theme.text
                            placeholderTextColor: Theme.tertiary
                            leftPadding: 10
                            rightPadding: 10
                            topPadding: 7
                            bottomPadding: 7
                            background: null
                            selectByMouse: true
                            onTextChanged: if (chat.inputText !== text) chat.inputText = text
                            Keys.onPressed: event => {
                                if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                                        && !(event.modifiers & Qt.ShiftModifier)) {
                                    event.accepted = true
                                    chat.sendMessage()
                                }
                            }
                            FontMetrics {
                                id: fontMetrics
                                font: input.font
                            }
                            Connections {
                                target: chat
                                function onInputTextChanged() {
                                    if (input.text !== chat.inputText)
                                        input.text = chat.inputText
                                }
                            }
                        }
                    }
                }

                // send, or stop while a reply is generating
                AbstractButton {
                    id: sendButton
                    objectName: "sendButton"
                    enabled: chat.canSend
                    implicitWidth: 28
                    implicitHeight: 28
                    Layout.alignment: Qt.AlignVCenter
                    onClicked: chat.sendMessage()
                    HoverTip { button: sendButton; text: chat.isGenerating ? "Stop" : "Send" }
                    contentItem: Item {
                        Rectangle {
                            anchors.centerIn: parent
                            width: 24
                            height: 24
                            radius: 12
                            color: chat.canSend ? Theme.accent : Theme.quaternary
                            opacity: sendButton.pressed ? 0.75 : 1
                            SysIcon {
                                anchors.centerIn: parent
                                name: chat.isGenerating ? "stop.circle.fill" : "arrow.up.circle.fill"
                                size: chat.isGenerating ? 12 : 14
                                color: "white"
                            }
                        }
                    }
                    background: null
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                }
            }
        }
    }

    AlertDialog {
        objectName: "exportErrorAlert"
        title: "Export Failed"
        message: chat.exportError
        shown: chat.exportError.length > 0
        onDismissed: chat.dismissExportError()
        onAcceptPressed: chat.dismissExportError()
    }
}
