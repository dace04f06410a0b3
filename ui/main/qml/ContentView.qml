import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Quorlan.Common
import Quorlan.Main

// The main window's content: the sidebar and the screen of the selected section, and the
// What's New sheet.
Rectangle {
    id: root
    color: Theme.content

    readonly property var screens: ({
        "models": { type: "ModelListView", title: "Models", image: "cube.box.fill",
                    props: function() { return { engine: Store.engine, modelManager: Store.modelManager, server: Store.server } } },
        "chat": { type: "ChatView", title: "Chat", image: "bubble.left.and.text.bubble.right",
                  props: function() { return { engine: Store.engine } } },
        "browse": { type: "BrowseModelsView", title: "Browse", image: "sparkle.magnifyingglass",
                    props: function() { return { engine: Store.engine, modelManager: Store.modelManager } } },
        "downloads": { type: "DownloadsView", title: "Downloads", image: "arrow.down.circle",
                       props: function() { return {} } },
        "settings": { type: "SettingsView", title: "Settings", image: "gearshape",
                      props: function() { return { server: Store.server, updater: Store.updater } } }
    })

    // Shows the What's New sheet when its notes are due.
    function checkWhatsNew() {
        if (WhatsNew.shouldShow() && Store.state)
            Store.state.showWhatsNew = true
    }

    // the window's title names the shown section
    readonly property string windowTitle: {
        const s = screens[Store.selectedNavigation]
        return s ? s.title : "Quorlan"
    }
    Binding {
        target: root.Window.window
        property: "title"
        value: root.windowTitle
        when: root.Window.window !== null
    }

    Component.onCompleted: {
        Theme.adoptSystemPalette(root)
        const w = Window.window
        if (w) {
            w.minimumWidth = 860
            w.minimumHeight = 540
        }
        detail.rebuild()
        if (w && w.visible)
            checkWhatsNew()
    }

    Connections {
        target: root.Window.window
        function onVisibleChanged() {
            if (root.Window.window.visible)
                root.checkWhatsNew()
        }
    }

    SplitView {
        id: split
        anchors.fill: parent
        orientation: Qt.Horizontal

        // a one-point line that can be grabbed a few points either side of it
        handle: Item {
            id: handle
            objectName: "sidebarDivider"
            implicitWidth: 1
            containmentMask: Item {
                parent: handle
                x: -4
                width: 9
                height: handle.height
            }
            Rectangle {
                anchors.fill: parent
                color: handle.SplitHandle.pressed || handle.SplitHandle.hovered ? Theme.tertiary : Theme.separator
            }
            HoverHandler { cursorShape: Qt.SplitHCursor }
        }

        SidebarView {
            id: sidebar
            objectName: "sidebar"
            SplitView.minimumWidth: 200
            SplitView.preferredWidth: 220
        }

        Item {
            id: detail
            objectName: "detail"
            SplitView.fillWidth: true
            SplitView.minimumWidth: 400
            clip: true

            property Item current: null
            property string shownSection: ""

            function rebuild() {
                if (current) {
                    current.visible = false
                    current.destroy()
                    current = null
                }
                const section = Store.selectedNavigation
                shownSection = section
                if (section === "") {
                    current = welcome.createObject(detail)
                    return
                }
                const s = root.screens[section]
                let item = Screens.create(s.type, detail, s.props())
                if (!item)
                    item = placeholder.createObject(detail, { title: s.title, systemImage: s.image })
                item.anchors.fill = detail
                current = item
            }

            Connections {
                target: Store
                function onSelectedNavigationChanged() { detail.rebuild() }
                function onServicesChanged() { detail.rebuild() }
            }

            Component {
                id: welcome
                WelcomeView { anchors.fill: parent }
            }
            Component {
                id: placeholder
                ScreenPlaceholder {}
            }
        }
    }

    WhatsNewView {
        id: whatsNew
        parent: Overlay.overlay
        Component.onCompleted: Theme.adoptSystemPalette(whatsNew)
        visible: Store.state ? Store.state.showWhatsNew : false
        // any dismissal other than "Continue" only lowers the flag
        onClosed: if (Store.state) Store.state.showWhatsNew = false
    }
}
