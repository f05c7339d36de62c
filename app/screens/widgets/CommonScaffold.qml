// The page frame: title bar (with search mode and the loading bar), keyword chips, the body,
// the floating button and the navigation. The current page installs its parts through
// scaffoldState (PageFrame.commonScaffoldStateOf(item)); a new title clears them.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veyra.Widgets

FocusScope {
    id: root

    property string title
    // The page's content: children, or a component.
    default property alias content: bodyArea.data
    property Component body
    // The frame's own title-bar actions (components), shown while the page installed none.
    property var actions: []
    property Component leading
    property bool automaticallyImplyLeading: false
    property Component bottomNavigationBar
    property Component sideNavigationBar

    readonly property ScaffoldState scaffoldState: frameState
    readonly property Item route: PageFrame.nearestWith(root, "isAppRoute")
    readonly property bool canGoBack: route !== null && route.canPop === true
    readonly property bool searchLook: frameState.searching
    readonly property color searchColor: Theme.dark ? "#212121" : "#ffffff"

    // The system back action: leaves search mode first, then closes the route.
    function back() {
        if (frameState.handleBack())
            return true
        if (canGoBack) {
            route.close(undefined)
            return true
        }
        return false
    }

    ScaffoldState {
        id: frameState
        title: root.title
        frameActions: root.actions
        window: root.Window.window
    }

    Keys.onBackPressed: event => event.accepted = root.back()
    Keys.onEscapePressed: event => event.accepted = frameState.searching && root.back()
    focus: true

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Loader {
            id: sideRail
            Layout.fillHeight: true
            active: root.sideNavigationBar !== null
            sourceComponent: root.sideNavigationBar
            visible: active
        }

        Item {
            id: frame
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                anchors.fill: parent
                spacing: 0

                Rectangle {
                    id: titleBar
                    objectName: "titleBar"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 56
                    color: root.searchLook ? root.searchColor : Theme.surface
                    z: 1

                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: leadingBox.visible ? 4 : 16
                        spacing: 0

                        Item {
                            id: leadingBox
                            Layout.preferredWidth: visible ? 48 : 0
                            Layout.fillHeight: true
                            visible: frameState.searching || root.leading !== null
                                     || (root.automaticallyImplyLeading && root.canGoBack)
                            Loader {
                                anchors.centerIn: parent
                                active: !frameState.searching && root.leading !== null
                                sourceComponent: root.leading
                            }
                            FrameIconButton {
                                objectName: "backButton"
                                anchors.centerIn: parent
                                visible: frameState.searching || root.leading === null
                                glyph: Icons.glyph(0xE092)
                                iconColor: root.searchLook ? "#9e9e9e" : Theme.onSurface
                                accessibleName: "Back"
                                onClicked: frameState.searching ? frameState.leaveSearch() : root.back()
                            }
                        }

                        Text {
                            objectName: "titleText"
                            Layout.fillWidth: true
                            visible: !frameState.searching
                            text: root.title
                            font: Theme.titleLarge
                            color: Theme.onSurface
                            elide: Text.ElideRight
                            textFormat: Text.PlainText
                        }

                        TextField {
                            id: searchField
                            objectName: "searchField"
                            Layout.fillWidth: true
                            visible: frameState.searching
                            text: frameState.searchText
                            placeholderText: Texts.search
                            font: Theme.bodyLarge
                            color: Theme.dark ? "#ffffff" : "#000000"
                            placeholderTextColor: "#9e9e9e"
                            background: null
                            selectByMouse: true
                            Accessible.name: Texts.search
                            Accessible.role: Accessible.EditableText
                            onTextEdited: frameState.editSearch(text)
                            onVisibleChanged: if (visible) forceActiveFocus()
                            Keys.onBackPressed: event => event.accepted = root.back()
                            Keys.onEscapePressed: event => event.accepted = root.back()
                        }

                        Row {
                            objectName: "actionRow"
                            Layout.rightMargin: 8
                            spacing: 4
                            visible: !frameState.searching

                            FrameIconButton {
                                objectName: "searchButton"
                                visible: frameState.hasSearch
                                glyph: Icons.glyph(0xE567)
                                accessibleName: Texts.search
                                onClicked: frameState.enterSearch()
                            }
                            Repeater {
                                model: frameState.shownActions
                                delegate: Loader {
                                    sourceComponent: modelData
                                    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                                }
                            }
                        }

                        FrameIconButton {
                            objectName: "closeSearchButton"
                            Layout.rightMargin: 8
                            visible: frameState.searching
                            glyph: Icons.glyph(0xE16A)
                            iconColor: "#9e9e9e"
                            accessibleName: "Close"
                            onClicked: frameState.closeSearch()
                        }
                    }

                    // The thin indeterminate progress bar along the bottom edge.
                    Item {
                        objectName: "loadingBar"
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        height: 4
                        visible: frameState.loading
                        clip: true
                        Accessible.name: "Loading"
                        Accessible.role: Accessible.ProgressBar
                        Rectangle {
                            anchors.fill: parent
                            color: Theme.secondaryContainer
                        }
                        Rectangle {
                            id: runner
                            width: parent.width * 0.4
                            height: parent.height
                            color: Theme.primary
                            NumberAnimation on x {
                                from: -runner.width
                                to: titleBar.width
                                duration: 1500
                                loops: Animation.Infinite
                                running: frameState.loading
                            }
                        }
                    }
                }

                Flow {
                    id: chips
                    objectName: "keywordChips"
                    Layout.fillWidth: true
                    Layout.margins: 16
                    visible: frameState.keywords.length > 0
                    spacing: 8

                    Repeater {
                        model: frameState.keywords
                        delegate: CommonChip {
                            objectName: "keywordChip"
                            required property string modelData
                            label: modelData
                            type: CommonChip.Delete
                            pressAction: () => frameState.removeKeyword(modelData)
                        }
                    }
                }

                Item {
                    id: bodyArea
                    objectName: "body"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    Loader {
                        anchors.fill: parent
                        active: root.body !== null
                        sourceComponent: root.body
                    }
                }

                Loader {
                    id: bottomBar
                    objectName: "bottomBar"
                    Layout.fillWidth: true
                    active: root.bottomNavigationBar !== null
                    visible: active
                    sourceComponent: root.bottomNavigationBar
                }
            }

            // The floating button, switched about the bottom-right corner in 300 ms.
            FadeScaleBox {
                id: fab
                objectName: "floatingButton"
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.rightMargin: 16
                anchors.bottomMargin: 16 + (bottomBar.active ? bottomBar.height : 0)
                width: implicitWidth
                height: implicitHeight
                duration: 300
                sourceComponent: frameState.floatingButton
            }
        }
    }
}
