/*
 * Holds a fixed table of plain English paragraphs as compile-time constants, with no functions, no
 * state and no includes, so a user takes the strings by index or by looping over the array and
 * does its own line breaking and layout.
 */
#pragma once
// Prose for dense pages of recognition (numbers, dates, short words), shared
// by the engine's test and the benchmark so both read the same pages.
namespace qarn::testing {

// Each entry is one whole paragraph: the compiler joins the adjacent literals, and only a comma
// starts the next entry. A piece that runs on must therefore keep its trailing space: "the
// tracking " and "page had promised" give "the tracking page", and without the space the two words
// would fuse. A lost comma still compiles, but merges two paragraphs and leaves the array one
// shorter. The size comes from the initializer and no null pointer ends the list, so loop with a
// range-for or std::size. The paragraphs hold no line breaks and only ASCII, so bytes and
// characters count the same.
inline constexpr const char* kDenseProse[] = {
    "Thank you for your letter of 28 March. We received the parcel on 3 April, two days later than the tracking "
    "page had promised, and the box was a little damp at one corner. Nothing inside was broken, so there is no "
    "need for a refund or a new order.",
    "The doctor told him to drink more water and to rest for a week, to take one tablet in the morning and one "
    "at night, and to come back on 14 May if the cough was still there. He was at his desk again on Monday.",
    "Opening hours change from 1 October: the reading room is open from 9 am to 6 pm on weekdays and from 10 am "
    "to 2 pm on Saturdays. The archive on the second floor can be used by appointment only, and it is closed in "
    "August for the annual inventory.",
    "In 2023 the club had 1,482 members, of whom 317 joined during the year. The annual fee rises to 45 euros "
    "next year; members under 18 and over 65 pay half. A vote on the new rules is planned for the meeting on "
    "12 June at 7 pm in the town hall.",
    "If the train is late by more than 60 minutes, you can ask for a part of the fare back. Fill in the form on "
    "our web site within 3 months of the journey and add a copy of your ticket. We answer most requests in 10 "
    "to 14 days.",
    "Mix 250 g of flour with a pinch of salt, add 2 eggs and 300 ml of milk, and stir until the batter is "
    "smooth. Let it rest for half an hour, then bake thin pancakes in a hot pan, one ladle at a time, and keep "
    "them warm in the oven.",
    "The bridge on the old road will be closed from 5 to 19 September while the deck is repaired. Cars and "
    "buses are sent over the ring road, which adds about 8 minutes to the trip; bikes and people on foot can "
    "still cross on the east side.",
    "She wrote to the council on 21 January and again on 9 February, but it was not until the end of March "
    "that anyone came to look at the wall. By then a part of it had come down in the storm, and the path along "
    "the river had to be shut.",
    "Please note that the office moves to 17 Harbour Street on 30 November. Our phone numbers and the email "
    "address stay the same, but letters sent to the old address after 15 December may take a few days longer "
    "to reach us.",
    "At the end of the first half the home side led by 2 goals to 1, and for a while it looked as if the lead "
    "would hold. Then, in the 84th minute, a long ball over the top found the visitors' striker alone in front "
    "of the goal.",
};

}  // namespace qarn::testing
